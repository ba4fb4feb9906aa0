#include "upload/setup.h"

#include "upload/cache_queue_storage.h"

namespace lumora::upload {

std::expected<std::shared_ptr<UploadManager>, UploadError> build_upload_manager(
    std::shared_ptr<cache::CacheStore> store, host::EventEmitter& events, host::DesktopShell* desktop,
    Executors executors, const UploadClientSettings& settings) {
  net::ClientSettings client;
  client.user_agent = settings.user_agent;
  client.connect_timeout = std::chrono::seconds(30);
  client.request_timeout = std::chrono::seconds(1800);
  client.extra_trust_pem = settings.dev_trust_pem;
  auto engine = net::HttpEngine::start(std::move(client));
  if (!engine) return std::unexpected(UploadError::of(UploadErrorKind::SystemFailure));
  UploadManagerOptions options;
  options.protocol.origin = settings.service_origin;
  options.desktop = desktop;
  return UploadManager::create(std::make_shared<CacheQueueStorage>(std::move(store)), std::move(*engine), events,
                               executors, std::move(options));
}

}  // namespace lumora::upload
