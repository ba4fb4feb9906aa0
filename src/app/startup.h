#pragma once
// Start-up: process entry, the start-up steps and the application they build.
//
// run_process() builds the host and then runs the steps of run_setup() in order, each a
// function of startup.cc that says why it stands where it does. A feature adds its state
// object to Application and one step in its place: after the steps it needs, before
// install_handlers() when the window's handlers reach it, and always before
// announce_ready(), after which the page may call any command.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "cache/store.h"
#include "commands/table.h"
#include "core/state_registry.h"
#include "core/thread_pool.h"
#include "host/host.h"
#include "updater/setup.h"
#include "upload/manager.h"
#include "window/capture_protection.h"

namespace lumora::app {

// A failed start-up step; `description` follows "failed to build Lumora: ".
struct StartupError {
  std::string description;
};

// Everything that lives from start-up to the end of the process.
struct Application {
  std::unique_ptr<host::Host> host;
  // The one task executor and the one blocking pool; every module that runs work gets
  // these (executors()) instead of starting threads of its own.
  std::unique_ptr<ThreadPool> tasks;
  std::unique_ptr<ThreadPool> blocking;
  std::unique_ptr<commands::CommandTable> commands;
  // The state objects commands look up by type; each step registers what it builds.
  StateRegistry state;

  std::filesystem::path data_folder;
  std::filesystem::path cache_folder;
  std::shared_ptr<cache::CacheStore> cache;
  std::shared_ptr<upload::UploadManager> uploads;
  updater::UpdateService updates;  // the UpdateManager and the client that also times its loop
  std::shared_ptr<window::CaptureProtection> capture_protection;

  // REQUIRES: tasks and blocking built.
  Executors executors() { return {*tasks, *blocking}; }
};

// The per-user data folder, and its "cache" folder with missing parents.
std::expected<void, StartupError> open_data_folder(Application& app);

// An exit goes ahead: capture protection off on the main window (when there is one) and
// in the state. UI thread.
void switch_capture_protection_off(const StateRegistry& state, host::Window* main);

// Every start-up step, in order. REQUIRES: app.host built, on the UI thread.
std::expected<void, StartupError> run_setup(Application& app);

// Process entry: builds the host, the pools and the command table, runs the start-up
// steps and then the event loop. Never returns: the process ends with the exit code, or
// through fail-fast when start-up fails.
[[noreturn]] void run_process();

}  // namespace lumora::app
