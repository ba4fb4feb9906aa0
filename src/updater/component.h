#pragma once
// What the update service asks of the updater component: build an updater for an endpoint
// and a public key, check for a newer version, download with progress (bytes verified
// before they are handed back), and install. The real component (http_updater.h) speaks
// HTTPS through the HTTP engine and starts the installer; tests of the logic above use a
// fake.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/encoding.h"
#include "updater/manifest.h"

namespace lumora::updater {

enum class UpdaterError {
  BuildFailed,     // the endpoint or the public key cannot be used
  CheckFailed,     // the manifest could not be fetched or read
  DownloadFailed,  // the package could not be fetched completely
  VerifyFailed,    // the package is not what the key holder signed
  InstallFailed,   // the installer could not be written or started
};

// Called for each piece of the package as it arrives: its length, and the response's
// declared content length when it has one.
using DownloadProgress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> content_length)>;

class Updater {
 public:
  virtual ~Updater() = default;
  // A descriptor for a version newer than the running one, or nullopt when none is.
  virtual std::expected<std::optional<UpdateDescriptor>, UpdaterError> check() = 0;
  // The complete package, already verified against the public key.
  virtual std::expected<Bytes, UpdaterError> download(const UpdateDescriptor& update,
                                                      const DownloadProgress& progress) = 0;
  // Starts the installer in quiet mode and ends the application with exit code 0; returns
  // only when that could not be done. REQUIRES: `package` came from download().
  virtual std::expected<void, UpdaterError> install(const UpdateDescriptor& update,
                                                    std::span<const std::uint8_t> package) = 0;
};

class UpdaterComponent {
 public:
  virtual ~UpdaterComponent() = default;
  // Thread-safe. `endpoint` is the manifest address, `public_key` the build setting's text.
  virtual std::expected<std::unique_ptr<Updater>, UpdaterError> build(std::string_view endpoint,
                                                                       std::string_view public_key) = 0;
};

}  // namespace lumora::updater
