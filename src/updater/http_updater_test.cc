// The updater component against the development service's update routes over loopback
// TLS: what each manifest and package answer becomes, the size caps, and the state the
// update service ends in when the service stops answering.
#include "updater/http_updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "core/encoding.h"
#include "core/testing/scratch_folder.h"
#include "net/testing/tls_test_server.h"
#include "tools/devservice/service.h"
#include "tools/devservice/update_routes.h"
#include "updater/manager.h"
#include "updater/testing/update_answer_cases.h"

namespace lumora::updater {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class NoExit final : public host::AppControl {
 public:
  void exit(int) override { ADD_FAILURE() << "nothing here installs"; }
};

class Events final : public host::EventEmitter {
 public:
  bool emit(std::string_view, const Json&) override { return true; }
};

// Deadlines far inside the production ones, yet with room for a first TLS handshake and a
// 10 MB package on a loaded machine or in a sanitizer build.
HttpUpdaterOptions quick_options() {
  HttpUpdaterOptions options;
  options.running_version = "2.0.12";
  options.manifest_timeout = 10s;
  options.package_low_speed = {1024, 10s};
  return options;
}

// Deadlines short enough that a stalled service costs the stall tests little.
HttpUpdaterOptions stall_options() {
  HttpUpdaterOptions options = quick_options();
  options.manifest_timeout = 500ms;
  options.package_low_speed = {1024, 1s};
  return options;
}

class UpdaterService : public ::testing::Test {
 protected:
  UpdaterService() {
    devservice::ServiceOptions options;
    options.data_folder = data_.path();
    options.report_file = "/dev/null";
    service_ = std::make_unique<devservice::Service>(options);
    devservice::register_update_routes(
        *service_, {LUMORA_TEST_STAND_IN_RELEASES, LUMORA_TEST_MINISIGN, LUMORA_TEST_UPDATE_KEY,
                    LUMORA_TEST_OTHER_UPDATE_KEY});
    service_->install(server_.http(), "https://localhost");
    server_.start();
  }
  ~UpdaterService() override {
    service_->stop();
    server_.stop();
  }

  // What the manifest offers (words of tools/devservice/update_routes.h).
  void offer(const std::string& words) {
    httplib::SSLClient client("localhost", server_.port());
    client.enable_server_certificate_verification(false);
    auto reply = client.Post("/test/update", words, "text/plain");
    ASSERT_TRUE(reply && reply->status == 200) << words;
  }
  void add_fault(const Json& rule) {
    auto parsed = devservice::parse_fault_rule(rule);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    service_->faults().add(std::move(*parsed));
  }
  std::size_t manifest_size() {
    httplib::SSLClient client("localhost", server_.port());
    client.enable_server_certificate_verification(false);
    auto reply = client.Get("/desktopapp/update/v2.json");
    return reply ? reply->body.size() : 0;
  }

  std::shared_ptr<UpdaterComponent> component(const HttpUpdaterOptions& options) {
    net::ClientSettings client;
    client.extra_trust_pem = server_.cert_pem();
    client.max_host_connections = 2;
    auto engine = net::HttpEngine::start(client);
    EXPECT_TRUE(engine.has_value());
    return make_http_updater_component(*engine, app_, options);
  }
  std::string endpoint() const { return server_.origin() + "/desktopapp/update/v2.json"; }
  static std::string public_key() { return encode_base64(as_bytes(read_file(LUMORA_TEST_UPDATE_PUB))); }

  std::unique_ptr<Updater> updater(const HttpUpdaterOptions& options = quick_options()) {
    auto built = component(options)->build(endpoint(), public_key());
    EXPECT_TRUE(built.has_value());
    return built ? std::move(*built) : nullptr;
  }

  // A manager on the real component; the check runs on its own thread and is given far
  // longer than any deadline here before the test calls it stuck.
  UpdateState check_with_manager(bool force, const HttpUpdaterOptions& options = quick_options()) {
    UpdateManager manager(component(options), events_, {endpoint(), public_key()});
    auto check = std::async(std::launch::async, [&] { return manager.run_update_check(force); });
    if (check.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the check was still " << status_name(manager.status().status) << " after a minute";
      service_->stop();  // ends the stall so that the check can return
    }
    auto state = check.get();
    EXPECT_TRUE(state.has_value());
    return state.value_or(UpdateState{});
  }

  test_support::ScratchFolder data_;
  net::testing::TlsTestServer server_;
  std::unique_ptr<devservice::Service> service_;
  NoExit app_;
  Events events_;
};

std::string describe(const std::expected<std::optional<UpdateDescriptor>, UpdaterError>& checked) {
  if (!checked) return "check failed";
  return *checked ? "offers " + (*checked)->version : "nothing newer";
}

std::string describe(const std::expected<Bytes, UpdaterError>& downloaded) {
  if (downloaded) {
    const std::string package = read_file(LUMORA_TEST_UPDATE_PACKAGE);
    return Bytes(package.begin(), package.end()) == *downloaded ? "the package" : "other bytes";
  }
  switch (downloaded.error()) {
    case UpdaterError::DownloadFailed: return "download failed";
    case UpdaterError::VerifyFailed: return "not verified";
    default: return "other error";
  }
}

// A release folder as scripts/release writes it (the package, its signature with the
// release's trusted comment, v2.json naming the package elsewhere): the service offers it on
// its own origin, and the component takes it as version 2.1.0 with exactly those bytes.
TEST(UpdaterReleaseFolder, TheServiceOffersTheFolderAndTheComponentAcceptsIt) {
  test_support::ScratchFolder data, release;
  const std::string name = "lumora-desktop_2.1.0_amd64.deb";
  std::filesystem::copy_file(LUMORA_TEST_UPDATE_PACKAGE, release.path() / name);
  const std::string sign = std::string(LUMORA_TEST_MINISIGN) + " -S -s '" + LUMORA_TEST_UPDATE_KEY + "' -m '" +
                           (release.path() / name).string() + "' -t 'lumora-desktop 2.1.0 linux-x86_64' </dev/null >/dev/null";
  ASSERT_EQ(std::system(sign.c_str()), 0);
  const Json package = {{"url", "https://updates.example/" + name},
                        {"signature", encode_base64(as_bytes(read_file(release.path() / (name + ".minisig"))))}};
  std::ofstream(release.path() / "v2.json")
      << to_json_text(Json{{"version", "2.1.0"}, {"notes", "n"}, {"platforms", {{"linux-x86_64", package}}}});

  devservice::ServiceOptions options;
  options.data_folder = data.path();
  options.report_file = "/dev/null";
  devservice::Service service(options);
  devservice::register_update_routes(service, {LUMORA_TEST_STAND_IN_RELEASES, LUMORA_TEST_MINISIGN,
                                               LUMORA_TEST_UPDATE_KEY, LUMORA_TEST_OTHER_UPDATE_KEY, release.path()});
  net::testing::TlsTestServer server;
  service.install(server.http(), "https://localhost");
  server.start();
  net::ClientSettings client;
  client.extra_trust_pem = server.cert_pem();
  NoExit app;
  auto updater = make_http_updater_component(*net::HttpEngine::start(client), app, quick_options())
                     ->build(server.origin() + "/desktopapp/update/v2.json",
                             encode_base64(as_bytes(read_file(LUMORA_TEST_UPDATE_PUB))));
  ASSERT_TRUE(updater.has_value());
  const auto checked = (*updater)->check();
  ASSERT_TRUE(checked && *checked);
  EXPECT_EQ((*checked)->url, server.origin() + "/desktopapp/update/release/" + name);
  EXPECT_EQ(describe((*updater)->download(**checked, [](std::size_t, auto) {})), "the package");
  service.stop();
  server.stop();
}

// What the application runs with, as the figures they are meant to be.
TEST(UpdaterLimits, ProductionValues) {
  const HttpUpdaterOptions options;
  EXPECT_EQ(options.manifest_timeout, std::chrono::milliseconds(15'000));
  EXPECT_EQ(options.package_low_speed.bytes_per_second, 1024);
  EXPECT_EQ(options.package_low_speed.period, std::chrono::seconds(30));
  EXPECT_EQ(options.max_manifest_bytes, 1048576u);
  EXPECT_EQ(options.max_package_bytes, 536870912u);
}

TEST_F(UpdaterService, EachAnswerOfTheServiceBecomesItsOutcome) {
  for (const auto& answer : testing::update_answer_cases()) {
    offer(answer.words);
    auto updater = this->updater();
    ASSERT_TRUE(updater);
    const auto checked = updater->check();
    std::string outcome = describe(checked);
    if (checked && *checked) outcome += ", " + describe(updater->download(**checked, [](std::size_t, auto) {}));
    EXPECT_EQ(outcome, answer.outcome) << answer.words;
  }
}

// Each cap holds what it names and refuses one byte more; a package that declares more
// than its cap is refused from its headers, before a byte of its body is taken.
TEST_F(UpdaterService, SizeCapsAcceptTheLimitAndRefuseOneByteMoreBeforeReadingIt) {
  offer("newer");
  const std::size_t manifest = manifest_size();
  const std::size_t package = read_file(LUMORA_TEST_UPDATE_PACKAGE).size();
  ASSERT_GT(manifest, 0u);
  struct Case {
    std::string words;
    std::size_t max_manifest, max_package;
    std::string outcome;
    std::size_t body_bytes_taken;
  };
  const std::size_t production = HttpUpdaterOptions{}.max_package_bytes;
  const Case cases[] = {
      {"newer", manifest, package, "offers 2.1.0, the package", package},
      {"newer", manifest - 1, package, "check failed", 0},
      {"newer", manifest, package - 1, "offers 2.1.0, download failed", 0},
      {"newer,huge-length", manifest, production, "offers 2.1.0, download failed", 0},
  };
  for (const auto& c : cases) {
    offer(c.words);
    HttpUpdaterOptions options = quick_options();
    options.max_manifest_bytes = c.max_manifest;
    options.max_package_bytes = c.max_package;
    auto updater = this->updater(options);
    ASSERT_TRUE(updater);
    const auto checked = updater->check();
    std::string outcome = describe(checked);
    std::size_t taken = 0;
    if (checked && *checked)
      outcome += ", " + describe(updater->download(**checked, [&](std::size_t length, auto) { taken += length; }));
    EXPECT_EQ(outcome, c.outcome) << c.words << " " << c.max_manifest << " " << c.max_package;
    EXPECT_EQ(taken, c.body_bytes_taken) << c.words << " " << c.max_manifest << " " << c.max_package;
  }
}

// A service that takes the request and never answers ends the check at the manifest's
// deadline: a forced check fails with its text, a background one goes back to idle, and
// neither stays "checking", which would answer every later check as busy.
TEST_F(UpdaterService, StalledManifestEndsAtItsDeadline) {
  offer("newer");
  add_fault(Json{{"path", "/desktopapp/update/v2.json"}, {"delay_ms", 600000}, {"always", true}});
  const UpdateState forced = check_with_manager(true, stall_options());
  EXPECT_EQ(forced.status, UpdateStatus::failed);
  EXPECT_EQ(forced.message, kCheckFailedText);
  const UpdateState background = check_with_manager(false, stall_options());
  EXPECT_EQ(background.status, UpdateStatus::idle);
  EXPECT_EQ(background.message, "");
}

// A package that stops coming, before its headers or after its first piece, is given up
// once it has been below the low-speed limit for the limit's period.
TEST_F(UpdaterService, StalledPackageEndsBelowTheLowSpeedLimit) {
  struct Stall {
    std::string words;
    std::optional<Json> fault;
  };
  const Stall stalls[] = {
      {"newer", Json{{"path", "/desktopapp/update/lumora-2.1.0-linux-x86_64"}, {"delay_ms", 600000}}},
      {"newer,stall", std::nullopt},
  };
  for (const auto& stall : stalls) {
    offer(stall.words);
    service_->faults().clear();
    if (stall.fault) add_fault(*stall.fault);
    const UpdateState state = check_with_manager(true, stall_options());
    EXPECT_EQ(state.status, UpdateStatus::failed) << stall.words;
    EXPECT_EQ(state.message, kDownloadFailedText) << stall.words;
    EXPECT_EQ(state.version, "2.1.0") << stall.words;
  }
}

// Checks every 30 seconds ask for the manifest with the tag of the one last read: the
// service answers 304 without a body while the manifest is unchanged, and the check keeps
// that manifest's answer; a changed manifest is read in full.
TEST_F(UpdaterService, AnUnchangedManifestIsAnswered304AndKeepsItsAnswer) {
  auto not_modified = [&] {
    httplib::SSLClient client("localhost", server_.port());
    client.enable_server_certificate_verification(false);
    auto reply = client.Get("/test/update");
    if (!reply || reply->status != 200) return -1;
    auto report = parse_json(reply->body);
    return report ? (*report)["not_modified"].get<int>() : -1;
  };
  auto component = this->component(quick_options());
  auto check = [&] {
    auto built = component->build(endpoint(), public_key());
    EXPECT_TRUE(built.has_value());
    return built ? describe((*built)->check()) : "not built";
  };

  struct Step {
    std::string words;  // what the service offers for this check
    std::string outcome;
    int not_modified;   // 304 answers so far
  };
  const Step steps[] = {
      {"none", "nothing newer", 0},  // the first check has no tag to send
      {"none", "nothing newer", 1},
      {"newer", "offers 2.1.0", 1},  // another manifest: read in full
      {"newer", "offers 2.1.0", 2},  // the update found last time, from the 304
      {"newer,no-notes", "offers 2.1.0", 2},
      {"none", "nothing newer", 2},
      {"none", "nothing newer", 3},
  };
  for (const auto& step : steps) {
    offer(step.words);
    EXPECT_EQ(check(), step.outcome) << step.words;
    EXPECT_EQ(not_modified(), step.not_modified) << step.words;
  }

  // A 304 the client did not ask for is no answer at all.
  add_fault(Json{{"path", "/desktopapp/update/v2.json"}, {"status", 304}, {"count", 1}});
  EXPECT_EQ(describe(updater()->check()), "check failed");
}

// The service's side on its own: the tag it sent, listed among others or weak, is answered
// 304 with no body; any other tag gets the manifest.
TEST_F(UpdaterService, TheManifestIsAnswered304OnlyForItsOwnTag) {
  httplib::SSLClient client("localhost", server_.port());
  client.enable_server_certificate_verification(false);
  auto full = client.Get("/desktopapp/update/v2.json");
  ASSERT_TRUE(full && full->status == 200);
  const std::string tag = full->get_header_value("ETag");
  ASSERT_FALSE(tag.empty());
  struct Case {
    std::string if_none_match;
    int status;
  };
  const Case cases[] = {
      {tag, 304}, {"\"other\", " + tag, 304}, {"W/" + tag, 304}, {"*", 304}, {"\"other\"", 200}, {"", 200},
  };
  for (const auto& [if_none_match, status] : cases) {
    httplib::Headers headers;
    if (!if_none_match.empty()) headers.emplace("If-None-Match", if_none_match);
    auto reply = client.Get("/desktopapp/update/v2.json", headers);
    ASSERT_TRUE(reply) << if_none_match;
    EXPECT_EQ(reply->status, status) << if_none_match;
    EXPECT_EQ(reply->body.empty(), status == 304) << if_none_match;
    EXPECT_EQ(reply->get_header_value("ETag"), tag) << if_none_match;
  }
}

}  // namespace
}  // namespace lumora::updater
