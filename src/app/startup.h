#pragma once
// Start-up: process entry, the setup hook and the application state.
//
// The setup hook runs on the UI thread once the main window exists, one marked step per
// numbered call in startup.cc. A feature that needs a start-up step adds exactly one
// call there, in its place in the order, and registers its state object in the state
// step; nothing may emit "app_ready" or start background work before all state exists.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "commands/table.h"
#include "core/state_registry.h"
#include "core/thread_pool.h"
#include "host/host.h"
#include "upload/manager.h"

namespace lumora::app {

// A failed start-up step; `description` follows "failed to build Lumora: ".
struct StartupError {
  std::string description;
};

// Everything that lives from start-up to the end of the process.
struct Application {
  std::unique_ptr<host::Host> host;
  StateRegistry state;
  std::unique_ptr<ThreadPool> tasks;  // the task executor: task commands, background loops
  std::unique_ptr<commands::CommandTable> commands;
  std::filesystem::path data_folder;
  std::filesystem::path cache_folder;
};

// Steps 1-2: the per-user data folder, and its "cache" folder with missing parents.
std::expected<void, StartupError> prepare_folders(Application& app);

// The "desktop://files-dropped" payload: drop id, the validated paths, the drop position
// (a coordinate that is not a finite number is null).
Json files_dropped_payload(const upload::RegisteredDrop& drop, double x, double y);

// An exit goes ahead: capture protection off on the main window (when there is one) and
// in the state. UI thread.
void switch_capture_protection_off(const StateRegistry& state, host::Window* main);

// The whole setup hook, in order. REQUIRES: app.host built, on the UI thread.
std::expected<void, StartupError> run_setup(Application& app);

// Process entry: builds the host, wires the command table and the exit handling, runs
// the setup hook and then the event loop. Never returns: the process ends with the exit
// code, or through fail-fast when start-up fails.
[[noreturn]] void run_process();

}  // namespace lumora::app
