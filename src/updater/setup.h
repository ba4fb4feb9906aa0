#pragma once
// Building updates at start-up: the UpdateManager with its own HTTP client, and the
// background loop on the task executor.

#include <expected>
#include <memory>
#include <string>

#include "core/thread_pool.h"
#include "host/services.h"
#include "net/http_engine.h"
#include "updater/manager.h"

namespace lumora::updater {

struct UpdateClientSettings {
  std::string endpoint;        // the manifest address on the service origin
  std::string public_key;      // the build setting; blank = updates off
  std::string running_version; // the package version
  std::string user_agent;
  std::string dev_trust_pem;   // development builds only
  std::string refusal;         // see UpdateSettings::refusal
};

struct UpdateService {
  std::shared_ptr<UpdateManager> manager;
  std::shared_ptr<net::HttpEngine> engine;  // the updater's client; also times the loop
};

// Fails when the HTTP client cannot be built.
// REQUIRES: `events` and `app` live as long as the process.
std::expected<UpdateService, UpdateError> build_update_service(host::EventEmitter& events, host::AppControl& app,
                                                               const UpdateClientSettings& settings);

// REQUIRES: service.manager->configured(); `tasks` lives as long as the process.
void start_background_loop(const UpdateService& service, ThreadPool& tasks);

}  // namespace lumora::updater
