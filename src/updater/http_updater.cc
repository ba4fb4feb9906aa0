#include "updater/http_updater.h"

#include <future>
#include <mutex>

#include "updater/installer.h"
#include "updater/minisign.h"
#include "updater/release.h"
#include "url/url.h"

namespace lumora::updater {
namespace {

// Sends one GET through the engine and waits for its end. Runs on a task thread.
std::expected<net::Response, net::TransportError> fetch(net::HttpEngine& engine, net::Request request) {
  std::promise<std::expected<net::Response, net::TransportError>> done;
  auto result = done.get_future();
  engine.submit(std::move(request), net::new_cancel_flag(),
                [&done](std::expected<net::Response, net::TransportError> answer) { done.set_value(std::move(answer)); });
  return result.get();
}

// The last manifest the service sent in full and what it said, by its entity tag: a check
// the service answers 304 Not Modified has the same answer as then, without the manifest
// being sent or read again. Kept by the component, since each check builds a new updater.
class KnownManifest {
 public:
  struct Answer {
    std::string tag;
    std::optional<UpdateDescriptor> found;
  };
  std::optional<Answer> get(const std::string& endpoint) {
    std::lock_guard lock(mutex_);
    if (endpoint != endpoint_) return std::nullopt;
    return answer_;
  }
  // A manifest without a tag (or a 204) leaves nothing to ask about next time.
  void set(const std::string& endpoint, std::optional<Answer> answer) {
    std::lock_guard lock(mutex_);
    endpoint_ = endpoint;
    answer_ = answer && !answer->tag.empty() ? std::move(answer) : std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::string endpoint_;
  std::optional<Answer> answer_;
};

bool complete_ok(const std::expected<net::Response, net::TransportError>& answer) {
  return answer && answer->status == 200 && answer->body_state == net::BodyState::Complete;
}

class HttpUpdater final : public Updater {
 public:
  HttpUpdater(std::shared_ptr<net::HttpEngine> engine, host::AppControl& app, const HttpUpdaterOptions& options,
              std::string endpoint, MinisignKey key, std::shared_ptr<KnownManifest> known)
      : engine_(std::move(engine)),
        app_(app),
        options_(options),
        endpoint_(std::move(endpoint)),
        key_(key),
        known_(std::move(known)) {}

  std::expected<std::optional<UpdateDescriptor>, UpdaterError> check() override {
    net::Request request = net::get_request(endpoint_);
    request.headers.emplace_back("Accept", "application/json");
    const auto known = known_->get(endpoint_);
    if (known) request.headers.emplace_back("If-None-Match", known->tag);
    request.max_response_bytes = options_.max_manifest_bytes;
    request.timeout = options_.manifest_timeout;
    auto answer = fetch(*engine_, std::move(request));
    if (known && answer && answer->status == 304 && answer->body_state == net::BodyState::Complete)
      return known->found;
    auto found = read_answer(answer);
    if (found) known_->set(endpoint_, KnownManifest::Answer{answer->entity_tag, *found});
    return found;
  }

  std::expected<std::optional<UpdateDescriptor>, UpdaterError> read_answer(
      const std::expected<net::Response, net::TransportError>& answer) {
    if (answer && answer->status == 204 && answer->body_state == net::BodyState::Complete)
      return std::nullopt;  // the service's way of saying there is nothing newer
    if (!complete_ok(answer)) return std::unexpected(UpdaterError::CheckFailed);
    auto manifest = read_manifest(answer->body);
    if (!manifest) return std::unexpected(UpdaterError::CheckFailed);
    if (!is_newer(manifest->version, options_.running_version)) return std::nullopt;
    return std::optional<UpdateDescriptor>(std::move(*manifest));
  }

  std::expected<Bytes, UpdaterError> download(const UpdateDescriptor& update,
                                              const DownloadProgress& progress) override {
    net::Request request = net::get_request(update.url);
    request.max_response_bytes = options_.max_package_bytes;
    request.low_speed = options_.package_low_speed;
    request.on_body = progress;
    auto answer = fetch(*engine_, std::move(request));
    if (!complete_ok(answer)) return std::unexpected(UpdaterError::DownloadFailed);
    Bytes package(answer->body.begin(), answer->body.end());
    answer->body.clear();
    // A good signature on another release (older, another platform's) is no update.
    if (!check_release(key_, update, options_.running_version, package))
      return std::unexpected(UpdaterError::VerifyFailed);
    return package;
  }

  std::expected<void, UpdaterError> install(const UpdateDescriptor& update,
                                            std::span<const std::uint8_t> package) override {
    // Checked once more right here, so that nothing that reaches the disk as a program can
    // be anything but what the key holder signed.
    if (!check_release(key_, update, options_.running_version, package))
      return std::unexpected(UpdaterError::VerifyFailed);
    if (!start_installer(package)) return std::unexpected(UpdaterError::InstallFailed);
    host::AppControl* app = &app_;
    engine_->after(options_.exit_grace, net::new_cancel_flag(), [app](bool) { app->exit(0); });
    return {};
  }

 private:
  std::shared_ptr<net::HttpEngine> engine_;
  host::AppControl& app_;
  HttpUpdaterOptions options_;
  std::string endpoint_;
  MinisignKey key_;
  std::shared_ptr<KnownManifest> known_;
};

class HttpUpdaterComponent final : public UpdaterComponent {
 public:
  HttpUpdaterComponent(std::shared_ptr<net::HttpEngine> engine, host::AppControl& app, HttpUpdaterOptions options)
      : engine_(std::move(engine)), app_(app), options_(std::move(options)) {}

  std::expected<std::unique_ptr<Updater>, UpdaterError> build(std::string_view endpoint,
                                                               std::string_view public_key) override {
    auto url = parse_url(endpoint);
    if (!url || url->scheme() != "https") return std::unexpected(UpdaterError::BuildFailed);
    auto key = parse_encoded_public_key(public_key);
    if (!key) return std::unexpected(UpdaterError::BuildFailed);
    return std::make_unique<HttpUpdater>(engine_, app_, options_, url->href(), *key, known_);
  }

 private:
  std::shared_ptr<net::HttpEngine> engine_;
  host::AppControl& app_;
  HttpUpdaterOptions options_;
  std::shared_ptr<KnownManifest> known_ = std::make_shared<KnownManifest>();
};

}  // namespace

std::shared_ptr<UpdaterComponent> make_http_updater_component(std::shared_ptr<net::HttpEngine> engine,
                                                              host::AppControl& app, HttpUpdaterOptions options) {
  return std::make_shared<HttpUpdaterComponent>(std::move(engine), app, std::move(options));
}

}  // namespace lumora::updater
