#pragma once
// The updater component on our own parts: the manifest and the package come over HTTPS
// through the HTTP engine (TLS always verified), the package is checked against the
// minisign public key before anything else sees it, and installing starts the verified
// installer (installer.h) and ends the application with exit code 0.

#include <chrono>
#include <memory>
#include <string>

#include "config/limits.h"
#include "host/services.h"
#include "net/http_engine.h"
#include "updater/component.h"

namespace lumora::updater {

struct HttpUpdaterOptions {
  std::string running_version;  // the package version updates compare against
  std::size_t max_manifest_bytes = 1 << 20;
  std::size_t max_package_bytes = std::size_t{512} << 20;
  // The manifest fetch's whole time, and the rate below which the package download is
  // given up; tests shorten them.
  std::chrono::milliseconds manifest_timeout{limits::kUpdateManifestTimeout};
  net::LowSpeedLimit package_low_speed{limits::kUpdatePackageLowSpeedBytesPerSecond,
                                       limits::kUpdatePackageLowSpeedPeriod};
  // Between starting the installer and ending Lumora: the page's "desktop://persist-ui"
  // handler gets this long to save its interface before the web view goes away.
  std::chrono::milliseconds exit_grace{1000};
};

// REQUIRES: `app` outlives the component.
std::shared_ptr<UpdaterComponent> make_http_updater_component(std::shared_ptr<net::HttpEngine> engine,
                                                              host::AppControl& app, HttpUpdaterOptions options);

}  // namespace lumora::updater
