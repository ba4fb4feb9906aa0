#pragma once
// The upload HTTP client and the UploadManager that owns it, as start-up builds them.

#include <expected>
#include <memory>
#include <string>

#include "cache/store.h"
#include "host/services.h"
#include "net/http_engine.h"
#include "upload/manager.h"

namespace lumora::upload {

struct UploadClientSettings {
  std::string service_origin;  // "https://host[:port]"
  // PEM trusted for the service in development builds; empty in release builds.
  std::string dev_trust_pem;
};

// The upload client as the service knows it: this build's User-Agent, 30 s to connect and
// 1800 s for a whole request, which a 16 MiB chunk on a slow line needs.
net::ClientSettings upload_client_settings(std::string dev_trust_pem);

// SystemFailure when the HTTP client cannot be built. `desktop` (may be null) hears of
// uploads for notifications and the launcher icon.
// REQUIRES: `events`, `desktop` and both pools live as long as the process.
std::expected<std::shared_ptr<UploadManager>, UploadError> build_upload_manager(
    std::shared_ptr<cache::CacheStore> store, host::EventEmitter& events, host::DesktopShell* desktop,
    Executors executors, const UploadClientSettings& settings);

}  // namespace lumora::upload
