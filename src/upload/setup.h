#pragma once
// Start-up steps 6 and 7: the upload HTTP client and the UploadManager that owns it.

#include <expected>
#include <memory>
#include <string>

#include "cache/store.h"
#include "host/services.h"
#include "upload/manager.h"

namespace lumora::upload {

struct UploadClientSettings {
  std::string service_origin;  // "https://host[:port]"
  std::string user_agent;      // "Lumora Desktop/1.0.250"
  // PEM trusted for the service in development builds; empty in release builds.
  std::string dev_trust_pem;
};

// Fails with internal_error when the HTTP client cannot be built.
// REQUIRES: `events` lives as long as the process.
std::expected<std::shared_ptr<UploadManager>, AppError> build_upload_manager(
    std::shared_ptr<cache::CacheStore> store, host::EventEmitter& events, const UploadClientSettings& settings);

}  // namespace lumora::upload
