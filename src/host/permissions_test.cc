/*
 * Pins down who may use the page bridge, from the raw address to the refusal. The first tests
 * check the command sets and the grants by window and caller, the next ones run addresses through
 * classify_page and whole calls through refuse_call, and the last two cover the comparison and
 * parsing of addresses in page_origin.h. Service addresses are built from the configured host and
 * port, so the tables follow the configuration.
 */
#include "host/permissions.h"

#include <gtest/gtest.h>

#include <set>

#include "host/page_origin.h"

namespace lumora::host {
namespace {

const std::string kService = "https://" + std::string(config::kServiceHost) + ":" + std::to_string(config::kServicePort);
// Port 1 unless the service itself uses it, then 2: with a service port of 8443 this ends in :1,
// so it differs from kService in the port alone.
const std::string kServiceOtherPort =
    "https://" + std::string(config::kServiceHost) + ":" + std::to_string(config::kServicePort == 1 ? 2 : 1);

TEST(PagePermissionsTest, EveryPageCommandIsInExactlyOnePermissionSet) {
  std::set<std::string_view> seen;
  // The sum counts a command once per set, the std::set once overall. With 26 commands, one listed
  // in two sets would give 27 against 26. A new command means raising both figures.
  std::size_t total = 0;
  for (const auto& set : kPermissionSets) {
    total += set.commands.size();
    seen.insert(set.commands.begin(), set.commands.end());
  }
  EXPECT_EQ(total, 26u);
  EXPECT_EQ(seen.size(), 26u);
  EXPECT_TRUE(is_application_command("cache_stats"));
  // Names are matched with their case, and the name of a bridge operation is no command.
  EXPECT_FALSE(is_application_command("Cache_stats"));
  EXPECT_FALSE(is_application_command("listen"));
}

TEST(PagePermissionsTest, GrantsAreForTheMainWindowOnly) {
  // Fatal on failure, because the next line reads through the pointer.
  ASSERT_NE(grant_for("main", Caller::ServicePage), nullptr);
  EXPECT_EQ(grant_for("main", Caller::ServicePage)->host_operations, HostOperations::EventSubscription);
  EXPECT_EQ(grant_for("main", Caller::LocalPage)->host_operations, HostOperations::LocalDefaults);
  EXPECT_EQ(grant_for("main", Caller::Other), nullptr);
  EXPECT_EQ(grant_for("other", Caller::LocalPage), nullptr);
  EXPECT_EQ(grant_for("Main", Caller::ServicePage), nullptr);
}

// In the service rows another scheme, host or port gives Other, while user info, path, query and
// fragment change nothing. The host must match whole, so an added label in front or a trailing dot
// loses the match. For the lumora scheme the port makes no difference: localhost:99 is still
// LocalPage.
TEST(PermissionsTest, ClassifiesPagesByTheirParsedOrigin) {
  struct Case {
    std::string address;
    Caller caller;
  } cases[] = {
      {"lumora://localhost/index.html", Caller::LocalPage},
      {"LUMORA://localhost/", Caller::LocalPage},
      {"lumora://LOCALHOST/", Caller::Other},  // an opaque host keeps its case
      {"lumora://localhost:99/x", Caller::LocalPage},
      {"lumora://other/index.html", Caller::Other},
      {kService + "/app?native=1", Caller::ServicePage},
      {kService + "/app#frag", Caller::ServicePage},
      {"https://user:pw@" + std::string(config::kServiceHost) + ":" + std::to_string(config::kServicePort) + "/",
       Caller::ServicePage},
      {kServiceOtherPort + "/app", Caller::Other},
      {"http://" + std::string(config::kServiceHost) + ":" + std::to_string(config::kServicePort) + "/",
       Caller::Other},
      {"https://evil." + std::string(config::kServiceHost) + ":" + std::to_string(config::kServicePort) + "/",
       Caller::Other},
      {"https://" + std::string(config::kServiceHost) + ".:" + std::to_string(config::kServicePort) + "/",
       Caller::Other},
      {"about:blank", Caller::Other},
      {"", Caller::Other},
      {"not a url", Caller::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_page(c.address), c.caller) << c.address;
}

// Only Invoke reads the command, so the Listen and Unlisten rows leave it empty. "Cache_stats" on
// the service page has a grant and fails at the command check; "cache_stats" in window "other"
// fails earlier, for want of a grant.
TEST(PermissionsTest, GrantsFollowWindowPageAndOperation) {
  const std::string local = "lumora://localhost/index.html";
  const std::string service = kService + "/app";
  const std::string foreign = "https://example.org/";
  struct Case {
    std::string_view window;
    std::string page;
    BridgeOperation operation;
    std::string_view command;
    bool allowed;
  } cases[] = {
      {"main", service, BridgeOperation::Invoke, "cache_stats", true},
      {"main", service, BridgeOperation::Invoke, "toggle_maximize", true},
      {"main", service, BridgeOperation::Listen, "", true},
      {"main", service, BridgeOperation::Unlisten, "", true},
      {"main", service, BridgeOperation::Invoke, "plugin:window|close", false},
      {"main", service, BridgeOperation::Invoke, "Cache_stats", false},
      {"main", local, BridgeOperation::Invoke, "cache_stats", true},
      {"main", local, BridgeOperation::Listen, "", true},
      {"main", foreign, BridgeOperation::Invoke, "cache_stats", false},
      {"main", foreign, BridgeOperation::Listen, "", false},
      {"main", kServiceOtherPort + "/app", BridgeOperation::Invoke, "cache_stats", false},
      {"other", service, BridgeOperation::Invoke, "cache_stats", false},
      {"other", local, BridgeOperation::Listen, "", false},
  };
  for (const auto& c : cases) {
    auto refusal = refuse_call(c.window, c.page, c.operation, c.command);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.window << " " << c.page << " " << c.command;
    if (refusal) {
      EXPECT_FALSE(refusal->empty());
    }
  }
}

// The view's current address against the address the calling document reported with its
// call: a document that has been replaced (or is about to be) must not borrow the rights
// of the page the view shows now.
TEST(PageOriginTest, RefusesACallWhenTheViewMovedToAnotherKindOfPage) {
  const std::string service = kService + "/app?native=1";
  const std::string service_other_path = kService + "/files/1#x";
  const std::string local = "lumora://localhost/index.html";
  const std::string foreign = "https://example.org/";
  const std::string foreign_other = "https://evil.example/login";
  // Unchanged means the same kind of page, not the same address: two foreign sites compare as
  // equal, while the service's host on another port counts as a move.
  struct Case {
    std::string view;
    std::string calling_document;
    bool changed;
  } cases[] = {
      {service, foreign, true},   // a foreign document's call arriving after the view moved to the service
      {foreign, service, true},   // a service document's call arriving after the view moved away
      {service, local, true},     // the boot page's call after the service page took over
      {local, service, true},
      {service, kServiceOtherPort + "/app", true},
      {service, "http://" + std::string(config::kServiceHost) + ":" + std::to_string(config::kServicePort) + "/",
       true},
      {service, "", true},  // a document that reported nothing readable
      {service, "not a url", true},
      {service, service, false},
      {service, service_other_path, false},  // same origin, another path: the same page rights
      {local, "lumora://localhost/other.html", false},
      {foreign, foreign_other, false},  // neither may act; the permission check refuses it next
  };
  for (const auto& c : cases)
    EXPECT_EQ(page_changed_during_call(c.view, c.calling_document), c.changed)
        << "view " << c.view << ", document " << c.calling_document;
}

TEST(PageOriginTest, FillsDefaultPortsAndLowercasesSpecialHosts) {
  auto https = page_origin("HTTPS://Example.COM/path");
  ASSERT_TRUE(https);
  EXPECT_EQ(https->scheme, "https");
  EXPECT_EQ(https->host, "example.com");
  EXPECT_EQ(https->port, 443);
  auto explicit_default = page_origin("http://localhost:80/");
  ASSERT_TRUE(explicit_default);
  EXPECT_EQ(explicit_default->port, 80);
  // A scheme without a known default port leaves the port empty, where https above was given 443.
  auto custom = page_origin("lumora://localhost/index.html");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->port, std::nullopt);
  // One above the largest port, 65535, so the address has no origin at all.
  EXPECT_FALSE(page_origin("https://host:65536/"));
  EXPECT_EQ(page_origin("https:///slashes")->host, "slashes");  // WHATWG skips extra slashes
  EXPECT_FALSE(page_origin("://x"));
}

}  // namespace
}  // namespace lumora::host
