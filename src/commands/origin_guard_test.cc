/*
 * Tests the origin guard from three sides: its verdict on a table of addresses, its agreement with
 * the host's own permission check, and its reading of the address from the calling window. The
 * first two work on plain strings through judge_origin; the last goes through check_origin with a
 * FakeWindow.
 */
#include "commands/origin_guard.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "commands/fake_window.h"
#include "host/permissions.h"

namespace lumora::commands {
namespace {

// Host and port come from the configuration, so the addresses below follow a change of the
// service's origin.
const std::string kHost(config::kServiceHost);
const std::string kPort = std::to_string(config::kServicePort);

// The rows vary one part of an address at a time. User name, path, query, fragment and the case of
// the scheme do not change the verdict, whereas another scheme, port or host does, down to a
// subdomain or a trailing dot. An address that cannot be parsed is told apart from a foreign one
// by its error code.
TEST(OriginGuardTest, AllowsOnlyTheLocalPagesAndTheServiceOrigin) {
  struct Case {
    std::optional<std::string> address;
    std::optional<ErrorCode> refused;  // nullopt = allowed
  } cases[] = {
      {"https://" + kHost + ":" + kPort + "/app?native=1", std::nullopt},
      {"https://user:pw@" + kHost + ":" + kPort + "/x#y", std::nullopt},
      {"HTTPS://" + kHost + ":" + kPort + "/", std::nullopt},
      {"lumora://localhost/index.html", std::nullopt},
      {"lumora://localhost:1234/", std::nullopt},
      {"https://" + kHost + ":" + std::to_string(config::kServicePort + 1) + "/", ErrorCode::forbidden_origin},
      {"http://" + kHost + ":" + kPort + "/", ErrorCode::forbidden_origin},
      {"https://sub." + kHost + ":" + kPort + "/", ErrorCode::forbidden_origin},
      {"https://" + kHost + ".:" + kPort + "/", ErrorCode::forbidden_origin},
      // On Linux no plain-http page is local: http://localhost is any local server.
      {"http://localhost/index.html", ErrorCode::forbidden_origin},
      {"http://localhost:80/", ErrorCode::forbidden_origin},
      {"http://localhost:8080/", ErrorCode::forbidden_origin},
      {"lumora:///index.html", ErrorCode::forbidden_origin},
      {"https://localhost.evil.example/", ErrorCode::forbidden_origin},
      {"lumora://other/", ErrorCode::forbidden_origin},
      {"about:blank", ErrorCode::forbidden_origin},
      {"data:text/html,hi", ErrorCode::forbidden_origin},
      {"https://example.org/", ErrorCode::forbidden_origin},
      {"not a url", ErrorCode::internal_error},
      {"", ErrorCode::internal_error},
      {std::nullopt, ErrorCode::internal_error},
  };
  for (const auto& c : cases) {
    auto verdict = judge_origin(c.address);
    const std::string shown = c.address.value_or("<none>");
    if (!c.refused) {
      EXPECT_TRUE(verdict) << shown;
    } else {
      // Must stop the test on an unexpected pass, since error() on the next line needs a refusal.
      ASSERT_FALSE(verdict) << shown;
      EXPECT_EQ(verdict.error(), AppError::of(*c.refused)) << shown;
    }
  }
}

// The guard and the host's permission check read the same classifier: every address the
// guard lets through is a page the host grants commands to, and the other way round.
TEST(OriginGuardTest, AgreesWithTheHostsPermissionCheck) {
  const std::string service = "https://" + kHost + ":" + kPort;
  const std::string addresses[] = {
      service + "/app",         "https://" + kHost + ".:" + kPort + "/", "http://" + kHost + ":" + kPort + "/",
      "lumora://localhost/",    "lumora://localhost:80/x",                "LUMORA://localhost/",
      "lumora://LOCALHOST/",    "http://localhost/",                      "http://localhost:80/index.html",
      "https://localhost/",     "file:///index.html",                     "about:blank",
      "https://example.org/",   "not a url",                              "",
  };
  // The expected verdict is not written down here: the two checks are compared with each other, so
  // a rule changed in the classifier for both does not fail this test.
  for (const auto& address : addresses) {
    const bool guard_allows = judge_origin(address).has_value();
    // The call is an ordinary one, the main window invoking a cache command, so that the address
    // is what varies between rounds. A result that tests true is a refusal, hence the negation.
    const bool host_allows = !host::refuse_call("main", address, host::BridgeOperation::Invoke, "cache_stats");
    EXPECT_EQ(guard_allows, host_allows) << address;
  }
}

TEST(OriginGuardTest, ReadsTheCallingWindowsCurrentAddress) {
  testing::FakeWindow window;
  window.address = "https://example.org/";
  EXPECT_EQ(check_origin(window).error().code, ErrorCode::forbidden_origin);
  window.address = "lumora://localhost/";
  EXPECT_TRUE(check_origin(window));
  // Two checks must cost two reads. A remembered address would let a window that has since moved
  // to another page keep its old verdict.
  EXPECT_EQ(window.address_reads, 2);
}

}  // namespace
}  // namespace lumora::commands
