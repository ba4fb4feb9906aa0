/*
 * Turns start-up settings into a running upload manager: it starts an HTTP engine with the upload
 * time-outs and certificate, then hands that engine and a queue storage over the cache store to
 * the manager.
 */
#include "upload/setup.h"

#include "config/config.h"
#include "upload/cache_queue_storage.h"

namespace lumora::upload {

net::ClientSettings upload_client_settings(std::string dev_trust_pem) {
  net::ClientSettings client;
  client.user_agent = std::string(config::kUserAgent);
  client.connect_timeout = std::chrono::seconds(30);
  client.request_timeout = std::chrono::seconds(1800);
  client.extra_trust_pem = std::move(dev_trust_pem);
  return client;
}

std::expected<std::shared_ptr<UploadManager>, UploadError> build_upload_manager(
    std::shared_ptr<cache::CacheStore> store, host::EventEmitter& events, host::DesktopShell* desktop,
    Executors executors, const UploadClientSettings& settings) {
  // Started first, so a failure returns before any manager exists; the engine's own error is
  // replaced by the general SystemFailure.
  auto engine = net::HttpEngine::start(upload_client_settings(settings.dev_trust_pem));
  if (!engine) return std::unexpected(UploadError::of(UploadErrorKind::SystemFailure));
  UploadManagerOptions options;
  options.protocol.origin = settings.service_origin;
  options.desktop = desktop;
  // The engine is moved out of its result, which must not be used afterwards.
  return UploadManager::create(std::make_shared<CacheQueueStorage>(std::move(store)), std::move(*engine), events,
                               executors, std::move(options));
}

}  // namespace lumora::upload
