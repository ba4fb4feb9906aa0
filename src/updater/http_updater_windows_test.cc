// The updater component from the Windows build under Wine against the Linux development
// service's update routes on loopback, over real TLS through Schannel: the same table of
// answers the Linux build runs against the service in its own process. The service's
// stalls are left to the Linux test, which can stop a service it owns; this one cannot.
#include "updater/http_updater.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/encoding.h"
#include "net/testing/remote_service.h"
#include "updater/testing/update_answer_cases.h"

namespace lumora::updater {
namespace {

using net::testing::read_text_file;

class NoExit final : public host::AppControl {
 public:
  void exit(int) override { ADD_FAILURE() << "nothing here installs"; }
};

// A file of the Linux build the fixture names (the package the service offers, the public
// key it signs for); Wine reaches the Linux path through its drive of the root folder.
std::string named_file(const char* variable) {
  const char* path = std::getenv(variable);
  if (path == nullptr || *path == '\0') {
    ADD_FAILURE() << variable << " names no file";
    return {};
  }
  return read_text_file(path);
}

class RemoteUpdaterService : public ::testing::Test {
 protected:
  RemoteUpdaterService() {
    auto service = net::testing::remote_service();
    if (!service) {
      ADD_FAILURE() << "no development service: LUMORA_TEST_SERVICE names no fixture folder";
      return;
    }
    service_ = std::move(*service);
    net::ClientSettings client;
    client.extra_trust_pem = service_.cert_pem;
    client.max_host_connections = 2;
    engine_ = *net::HttpEngine::start(client);
    package_ = named_file("LUMORA_TEST_UPDATE_PACKAGE");
    public_key_ = encode_base64(as_bytes(named_file("LUMORA_TEST_UPDATE_PUB")));
  }

  void offer(const std::string& words) {
    net::Request request = net::testing::json_request(service_.origin + "/test/update", words);
    request.headers = {{"Content-Type", "text/plain"}};
    const auto reply = net::testing::call(*engine_, std::move(request));
    ASSERT_TRUE(reply && reply->status == 200) << words;
  }

  std::unique_ptr<Updater> updater() {
    HttpUpdaterOptions options;
    options.running_version = "2.0.12";
    auto built = make_http_updater_component(engine_, app_, options)
                     ->build(service_.origin + "/desktopapp/update/v2.json", public_key_);
    EXPECT_TRUE(built.has_value());
    return built ? std::move(*built) : nullptr;
  }

  std::string describe(const std::expected<std::optional<UpdateDescriptor>, UpdaterError>& checked) const {
    if (!checked) return "check failed";
    return *checked ? "offers " + (*checked)->version : "nothing newer";
  }
  std::string describe(const std::expected<Bytes, UpdaterError>& downloaded) const {
    if (downloaded) return Bytes(package_.begin(), package_.end()) == *downloaded ? "the package" : "other bytes";
    switch (downloaded.error()) {
      case UpdaterError::DownloadFailed: return "download failed";
      case UpdaterError::VerifyFailed: return "not verified";
      default: return "other error";
    }
  }

  net::testing::RemoteService service_;
  std::shared_ptr<net::HttpEngine> engine_;
  std::string package_;
  std::string public_key_;
  NoExit app_;
};

TEST_F(RemoteUpdaterService, EachAnswerOfTheServiceBecomesItsOutcome) {
  ASSERT_TRUE(engine_);
  ASSERT_FALSE(package_.empty());
  for (const auto& answer : testing::update_answer_cases()) {
    offer(answer.words);
    auto updater = this->updater();
    ASSERT_TRUE(updater);
    const auto checked = updater->check();
    std::string outcome = describe(checked);
    if (checked && *checked) outcome += ", " + describe(updater->download(**checked, [](std::size_t, auto) {}));
    EXPECT_EQ(outcome, answer.windows_outcome.value_or(answer.outcome)) << answer.words;
  }
}

}  // namespace
}  // namespace lumora::updater
