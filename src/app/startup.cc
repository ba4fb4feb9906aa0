#include "app/startup.h"

#include "app/folder_claim.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "auth/sign_in.h"
#include "host/profile.h"
#include "config/config.h"
#include "config/package_version.h"
#include "config/limits.h"
#include "desktop/instance.h"
#include "desktop/window_memory.h"
#include "host/ui_thread.h"
#include "migration/installation_ready.h"
#include "platform/platform.h"
#include "updater/installer.h"
#include "updater/setup.h"
#include "upload/drop_handler.h"
#include "upload/setup.h"
#include "window/capture_protection.h"
#include "window/external_links.h"
#include "window/media_permission.h"

namespace lumora::app {
namespace {

// Task commands and upload steps share the executor; a cancel-and-exit wait holds one of
// its threads for a few seconds at most. Nothing that waits on a person or the browser
// runs here, so uploads keep their pace whatever the page has open.
constexpr std::size_t kTaskThreads = 4;
// Chunk reads and the start-up steps off the UI thread: short, on the disk.
constexpr std::size_t kBlockingThreads = 4;
// Page calls that wait on a person or the browser: an open file dialog, a sign-in attempt
// (up to about a minute). Four sign-ins and two dialogs at once still leave room.
constexpr std::size_t kWaitThreads = 8;
// A sign-in attempt holds a wait thread while its loopback listener waits here for up to
// 30 s; as many threads as attempts can run, so a listener never queues behind another
// one, and never behind the attempts that wait for it.
constexpr std::size_t kSignInListenerThreads = kWaitThreads;

using Step = std::expected<void, StartupError>;

}  // namespace

StartupCause cause_of(const cache::CacheError& error) {
  if (error.kind != cache::CacheErrorKind::Crypto || !error.crypto) return StartupCause::Other;
  if (error.crypto->kind == cache::CryptoErrorKind::InvalidMasterKey) return StartupCause::KeyUnreadable;
  if (error.crypto->kind != cache::CryptoErrorKind::DataProtection) return StartupCause::Other;
  switch (error.crypto->problem) {
    case platform::ProtectionProblem::NoKeyring: return StartupCause::NoKeyring;
    case platform::ProtectionProblem::KeyringLocked: return StartupCause::KeyringLocked;
    case platform::ProtectionProblem::KeyNotHeld:
    case platform::ProtectionProblem::DamagedBlob: return StartupCause::KeyUnreadable;
    case platform::ProtectionProblem::Unspecified: break;
  }
  return StartupCause::Other;
}

namespace {

// The cache's key and index live in the data folder, so it opens right after the folder.
// Leftovers of crashed writes are reclaimed a while later, off the UI thread.
Step open_cache(Application& app) {
  auto opened = cache::open_store(app.cache_folder);
  if (!opened) return std::unexpected(StartupError{opened.error().describe(), cause_of(opened.error())});
  app.cache = std::move(*opened);
  app.state.add<cache::CacheStore>(app.cache);
  cache::schedule_orphan_sweep(app.cache, std::chrono::minutes(2));
  return {};
}

// The upload queue lives in the cache, so uploads are built once the cache is open.
Step build_uploads(Application& app) {
  auto built = upload::build_upload_manager(
      app.cache, app.host->events(), app.host->services().desktop, app.executors(),
      {std::string(config::kServiceOrigin), std::string(config::kDevTrustCert)});
  if (!built) return std::unexpected(StartupError{"the upload HTTP client could not be built"});
  app.uploads = std::move(*built);
  app.state.add<upload::UploadManager>(app.uploads);
  return {};
}

// Updates have their own HTTP client; the manager is registered right after the uploads it
// asks before installing.
Step build_updates(Application& app) {
  auto built = updater::build_update_service(
      app.host->events(), *app.host->services().app,
      {std::string(config::kServiceOrigin) + std::string(config::kUpdateEndpointPath),
       std::string(config::kUpdatePublicKey), std::string(config::kPackageVersion), std::string(config::kUserAgent),
       std::string(config::kDevTrustCert),
       // A development build may try updates from anywhere; a release only as its package.
       config::kDevTrustCert.empty() && !updater::installed_from_package() ? std::string(updater::kNotFromPackageText)
                                                                           : std::string()});
  if (!built) return std::unexpected(StartupError{"the update HTTP client could not be built"});
  app.updates = std::move(*built);
  app.state.add<updater::UpdateManager>(app.updates.manager);
  return {};
}

// Background checks start once every state object exists, and only when the build carries
// an update key; nothing waits for them.
Step start_update_checks(Application& app) {
  if (app.updates.manager->configured()) updater::start_background_loop(app.updates, *app.tasks);
  return {};
}

// The page reports a ready installation at most once per process; nothing else starts the
// legacy cleanup.
Step build_installation_marker(Application& app) {
  app.state.add<migration::InstallationReady>(std::make_shared<migration::InstallationReady>());
  return {};
}

// Capture protection starts off, as the window does; its state exists before the window's
// handlers and the exit handling can reach it.
Step build_window_controls(Application& app) {
  app.capture_protection = std::make_shared<window::CaptureProtection>();
  app.state.add<window::CaptureProtection>(app.capture_protection);
  return {};
}

// Browser sign-in keeps nothing between calls: only its settings and the pool its
// listener waits on, which is its own, as chunk reads must never wait behind listeners.
Step build_sign_in(Application& app) {
  auth::SignInSettings settings;
  settings.service_origin = std::string(config::kServiceOrigin);
  settings.dev_trust_pem = std::string(config::kDevTrustCert);
  app.state.add<auth::BrowserSignIn>(std::make_shared<auth::BrowserSignIn>(std::move(settings), *app.sign_in_listeners));
  return {};
}

// The window's handlers reach the state objects, so they go in once all of them exist.
Step install_handlers(Application& app) {
  // The service's pages get the camera or microphone right after the user acted; the host
  // asks the user about other requests, and refuses them while the main frame loads.
  app.host->set_media_policy(window::answer_media_request);
  // Links that ask for a new window leave for the user's browser, only as open_external would.
  app.host->set_new_window_handler([&opener = *app.host->services().opener](std::string_view address) {
    (void)window::open_external(opener, address);  // a refused link or a failed open: nothing happens
  });
  app.host->set_drop_handler(upload::drop_handler(app.uploads, app.host->events()));
  return {};
}

// The window shows once the native side stands, so a start-up that fails never shows
// one; the boot page has been loading meanwhile. Without a main window there is nothing
// to show.
Step show_window(Application& app) {
  host::Window* main = app.host->window(config::kMainWindow.label);
  if (!main) return {};
  if (!main->set_title(config::kMainWindow.title))
    return std::unexpected(StartupError{"the window title could not be set"});
  app.host->show_main_window();
  return {};
}

// Last: the boot page leaves for the service when it hears this, and the page may then
// call any command. A detached thread sends it after a short delay; an emit failure is
// ignored, as the boot page's own fallback opens the service anyway.
Step announce_ready(Application& app) {
  std::thread([&events = app.host->events()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(config::kReadyDelayMilliseconds));
    events.emit(config::kReadyEvent, nullptr);
  }).detach();
  return {};
}

// Page calls reach the command table once every step is done; a call that comes earlier
// (the page runs while the cache still opens) waits for that, so it finds its state and
// never fails for want of it. Closing the window is refused while uploads run (before
// uploads exist nothing can be running).
void connect_host(Application& app) {
  app.commands = std::make_unique<commands::CommandTable>(commands::application_rows(), app.state,
                                                          app.host->services(), *app.tasks, *app.waits);
  app.host->set_call_handler([&app](std::string command, Json args, host::Window* window, host::Responder answer) {
    auto responder = std::make_shared<host::Responder>(std::move(answer));
    app.calls.pass(
        [&app, command = std::move(command), args = std::move(args), window, responder]() mutable {
          app.commands->handle(command, args, window, std::move(*responder));
        },
        [responder] { (*responder)(std::unexpected(AppError::of(ErrorCode::invalid_request))); });
  });
  app.host->set_exit_guard([&app]() -> std::uint64_t {
    auto uploads = app.state.get<upload::UploadManager>();
    return uploads ? uploads->combined_upload_count() : 0;
  });
  app.host->set_before_exit(
      [&app] { switch_capture_protection_off(app.state, app.host->window(config::kMainWindow.label)); });
}

}  // namespace

// Before anything else, before the window even: two processes on one data folder would
// each keep their own copy of the upload queue and write it whole over the other's.
std::expected<FolderClaim, StartupError> claim_data_folder(Application& app) {
  auto lock = claim_folder(config::kProductName, app.data_folder);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return FolderClaim::HeldByAnother;
  app.folder_lock.emplace(std::move(**lock));
  return FolderClaim::Ours;
}

// The web view's profile lies in the data folder: it opens only once the folder is ours (two
// web views on one cookie database would each overwrite what the other wrote), and before
// the web context that holds it. Making its folders ready is a few system calls; only a
// profile an earlier version left elsewhere is moved, once.
std::expected<void, StartupError> prepare_web_profile(Application& app) {
  auto places = host::profile_places(app.data_folder, config::kProductName, config::kDesktopId,
                                     host::process_environment());
  if (!places) return std::unexpected(StartupError{places.error().describe(), StartupCause::DataFolder});
  std::vector<std::string> notes;
  if (auto ready = host::prepare_profile(*places, notes); !ready)
    return std::unexpected(StartupError{ready.error().describe(), StartupCause::DataFolder});
  // A move that failed lost nothing (the old profile stays where it was); the page then
  // starts without what it stored there, and this says why.
  for (const auto& note : notes) {
    const std::string line = std::string(config::kProductName) + ": the earlier web profile " + note + "\n";
    std::fputs(line.c_str(), stderr);
  }
  app.web_profile = places->profile;
  return {};
}

// First of the steps: every other one keeps its files there.
Step open_data_folder(Application& app) {
  if (app.data_folder.empty()) {
    auto data = platform::resolve_data_folder(config::kProductName);
    if (!data) return std::unexpected(StartupError{data.error().describe(), StartupCause::DataFolder});
    app.data_folder = *data;
  }

  // A file in the cache folder's place is a failure, not a folder.
  app.cache_folder = app.data_folder / "cache";
  if (auto created = platform::create_private_folders(app.cache_folder); !created)
    return std::unexpected(StartupError{created.error().describe(), StartupCause::DataFolder});
  return {};
}

void switch_capture_protection_off(const StateRegistry& state, host::Window* main) {
  // Before start-up registered the state nothing can have switched protection on.
  if (auto protection = state.get<window::CaptureProtection>()) protection->switch_off_for_exit(main);
}

namespace {

Step run_steps(Application& app, std::initializer_list<Step (*)(Application&)> steps) {
  for (auto step : steps)
    if (auto done = step(app); !done) return done;
  return {};
}

// The steps that need neither the UI thread nor the window run on the blocking pool, so the
// keyring's round trip and the cache index open while the UI thread loads the boot page;
// the others follow on the UI thread, and the waiting page calls after them. A failed step
// ends the process before any window shows.
void start_setup(Application& app) {
  // What the web view wrote before the profile kept new files private, or what moved in from
  // an earlier version, is narrowed beside the start-up; nothing waits for it.
  app.blocking->post([profile = app.web_profile] { host::make_profile_private(profile); });
  app.blocking->post([&app] {
    auto prepared = run_steps(app, {open_data_folder, open_cache});
    host::post_to_ui([&app, prepared = std::move(prepared)] {
      if (!prepared) end_failed_start(prepared.error(), app.data_folder);
      auto built = run_steps(app, {build_uploads, build_updates, build_installation_marker, build_window_controls,
                                   build_sign_in, install_handlers, show_window, start_update_checks,
                                   announce_ready});
      if (!built) end_failed_start(built.error(), app.data_folder);
      app.calls.open();
    });
  });
}

// Another Lumora works on this data folder: its window comes forward instead, and this
// launch has done what the person asked.
[[noreturn]] void hand_over_to_running(const std::filesystem::path& data_folder) {
  if (!desktop::ask_running_instance_to_raise(desktop::instance_bus_name(data_folder))) {
    const std::string line = std::string(config::kProductName) + " is already running for " + data_folder.string() +
                             "; its window is on the desktop where it was started.\n";
    std::fputs(line.c_str(), stderr);
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

void run_process() {
  static Application app;  // lives until the process ends; never destroyed (see below)

  auto claimed = claim_data_folder(app);
  if (!claimed) end_failed_start(claimed.error(), app.data_folder);
  if (*claimed == FolderClaim::HeldByAnother) hand_over_to_running(app.data_folder);

  if (auto profile = prepare_web_profile(app); !profile) end_failed_start(profile.error(), app.data_folder);
  auto built = host::Host::build(app.web_profile);
  if (!built) end_failed_start({built.error(), StartupCause::Other}, app.data_folder);
  app.host = std::move(*built);
  // The window opens as it was left; a foreign page's download leaves for the browser only
  // as open_external would let a link.
  app.desktop = desktop::Desktop::attach(
      *app.host, {app.data_folder / std::string(desktop::kWindowMemoryFile),
                  [&opener = *app.host->services().opener](std::string_view address) {
                    (void)window::open_external(opener, address);  // refused or failed: nothing happens
                  }});
  desktop::serve_later_launches(*app.host, desktop::instance_bus_name(app.data_folder));
  app.tasks = std::make_unique<ThreadPool>(kTaskThreads, limits::kPoolQueuedJobs);
  app.blocking = std::make_unique<ThreadPool>(kBlockingThreads, limits::kPoolQueuedJobs);
  app.waits = std::make_unique<ThreadPool>(kWaitThreads, limits::kPoolQueuedJobs);
  app.sign_in_listeners = std::make_unique<ThreadPool>(kSignInListenerThreads, limits::kPoolQueuedJobs);
  connect_host(app);
  start_setup(app);

  const int code = app.host->run();
  // Upload tasks' records reach the stored queue a moment after they happen; whatever is
  // still unwritten goes now, whichever way the loop was asked to end.
  if (app.uploads) (void)app.uploads->flush_queue();
  // Tasks may still be waiting on the UI thread that just stopped; joining them would
  // hang. Every write is complete when its operation returns, so end here.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace lumora::app
