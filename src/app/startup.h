#pragma once
// Start-up: process entry, the start-up steps and the application they build.
//
// run_process() builds the host, which starts loading the boot page in a hidden window, and
// then runs the steps of start_setup() in order, each a function of startup.cc that says
// why it stands where it does: first those that need neither the UI thread nor the window
// (the data folder and the cache) on the blocking pool, beside the page's loading, then the
// others on the UI thread, ending with the window shown and the ready signal. Page calls
// wait until the last step is done. A feature adds its state object to Application and one
// step in its place: after the steps it needs, before install_handlers() when the window's
// handlers reach it, and always before announce_ready(), after which the page may call any
// command.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/call_gate.h"
#include "app/startup_failure.h"
#include "cache/store.h"
#include "commands/table.h"
#include "core/state_registry.h"
#include "core/thread_pool.h"
#include "desktop/desktop.h"
#include "host/host.h"
#include "platform/platform.h"
#include "updater/setup.h"
#include "upload/manager.h"
#include "window/capture_protection.h"

namespace lumora::app {

// Everything that lives from start-up to the end of the process.
struct Application {
  std::unique_ptr<host::Host> host;
  std::unique_ptr<desktop::Desktop> desktop;  // the desktop around the host's window
  // The one task executor and the one blocking pool; every module that runs work gets
  // these (executors()) instead of starting threads of its own.
  std::unique_ptr<ThreadPool> tasks;
  std::unique_ptr<ThreadPool> blocking;
  // Long waits have pools of their own, so they never hold the threads uploads run on:
  // page calls that wait on a person or the browser (dialogs, sign-in attempts), and the
  // sign-in listeners those attempts wait for.
  std::unique_ptr<ThreadPool> waits;
  std::unique_ptr<ThreadPool> sign_in_listeners;
  std::unique_ptr<commands::CommandTable> commands;
  // Opens once every start-up step is done; page calls wait here until then.
  CallGate calls;
  // The state objects commands look up by type; each step registers what it builds.
  StateRegistry state;

  std::filesystem::path data_folder;
  std::filesystem::path cache_folder;
  host::WebProfile web_profile;  // the web view's; made ready before the host is built
  // Held from the first step to the end of the process: one Lumora per data folder.
  std::optional<platform::FolderLock> folder_lock;
  std::shared_ptr<cache::CacheStore> cache;
  std::shared_ptr<upload::UploadManager> uploads;
  updater::UpdateService updates;  // the UpdateManager and the client that also times its loop
  std::shared_ptr<window::CaptureProtection> capture_protection;

  // REQUIRES: tasks and blocking built.
  Executors executors() { return {*tasks, *blocking}; }
};

// What a person can do about a cache that does not open depends on what stood in the way.
StartupCause cause_of(const cache::CacheError& error);

// Whether this process is the Lumora of its data folder, or another one already is.
enum class FolderClaim { Ours, HeldByAnother };

// First of all: resolves the per-user data folder and takes its lock (kept in `app`).
std::expected<FolderClaim, StartupError> claim_data_folder(Application& app);

// Once the data folder is ours, before the host is built: the web view's profile
// (host/profile.h) made ready, an earlier version's moved in, kept in `app`.
std::expected<void, StartupError> prepare_web_profile(Application& app);

// The per-user data folder (unless claimed before), and its "cache" folder with missing
// parents.
std::expected<void, StartupError> open_data_folder(Application& app);

// An exit goes ahead: capture protection off on the main window (when there is one) and
// in the state. UI thread.
void switch_capture_protection_off(const StateRegistry& state, host::Window* main);

// Process entry: claims the data folder (a later launch hands over to the Lumora that holds
// it and ends with status 0), builds the host, the pools and the command table, starts the
// start-up steps and runs the event loop. Never returns: the process ends with the exit
// code, or with status 1 after telling the person why start-up failed.
[[noreturn]] void run_process();

}  // namespace lumora::app
