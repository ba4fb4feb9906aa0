#include "updater/http_updater.h"

#include <future>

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

bool complete_ok(const std::expected<net::Response, net::TransportError>& answer) {
  return answer && answer->status == 200 && answer->body_state == net::BodyState::Complete;
}

class HttpUpdater final : public Updater {
 public:
  HttpUpdater(std::shared_ptr<net::HttpEngine> engine, host::AppControl& app, const HttpUpdaterOptions& options,
              std::string endpoint, MinisignKey key)
      : engine_(std::move(engine)), app_(app), options_(options), endpoint_(std::move(endpoint)), key_(key) {}

  std::expected<std::optional<UpdateDescriptor>, UpdaterError> check() override {
    net::Request request = net::get_request(endpoint_);
    request.headers.emplace_back("Accept", "application/json");
    request.max_response_bytes = options_.max_manifest_bytes;
    request.timeout = options_.manifest_timeout;
    auto answer = fetch(*engine_, std::move(request));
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
    return std::make_unique<HttpUpdater>(engine_, app_, options_, url->href(), *key);
  }

 private:
  std::shared_ptr<net::HttpEngine> engine_;
  host::AppControl& app_;
  HttpUpdaterOptions options_;
};

}  // namespace

std::shared_ptr<UpdaterComponent> make_http_updater_component(std::shared_ptr<net::HttpEngine> engine,
                                                              host::AppControl& app, HttpUpdaterOptions options) {
  return std::make_shared<HttpUpdaterComponent>(std::move(engine), app, std::move(options));
}

}  // namespace lumora::updater
