#include "app/startup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "auth/sign_in.h"
#include "host/ui_thread.h"
#include "config/config.h"
#include "migration/installation_ready.h"
#include "platform/platform.h"
#include "updater/setup.h"
#include "upload/drop_handler.h"
#include "upload/setup.h"
#include "window/capture_protection.h"
#include "window/external_links.h"
#include "window/media_permission.h"

namespace lumora::app {
namespace {

// Task commands and upload steps share the executor; a dialog or a cancel-and-exit wait
// holds one of its threads while it lasts.
constexpr std::size_t kTaskThreads = 4;
// Chunk reads are short; a sign-in's loopback listener holds its thread for up to 30 s,
// so two overlapping sign-ins still leave threads for uploads.
constexpr std::size_t kBlockingThreads = 4;

using Step = std::expected<void, StartupError>;

[[noreturn]] void fail_start(std::string_view description) {
  platform::fail_fast("failed to build " + std::string(config::kProductName) + ": " + std::string(description));
}

// The cache's key and index live in the data folder, so it opens right after the folder.
// Leftovers of crashed writes are reclaimed a while later, off the UI thread.
Step open_cache(Application& app) {
  auto opened = cache::open_store(app.cache_folder);
  if (!opened) return std::unexpected(StartupError{opened.error().describe()});
  app.cache = std::move(*opened);
  app.state.add<cache::CacheStore>(app.cache);
  cache::schedule_orphan_sweep(app.cache, std::chrono::minutes(2));
  return {};
}

// The upload queue lives in the cache, so uploads are built once the cache is open.
Step build_uploads(Application& app) {
  auto built = upload::build_upload_manager(
      app.cache, app.host->events(), app.host->services().desktop, app.executors(),
      {std::string(config::kServiceOrigin), std::string(config::kUserAgent), std::string(config::kDevTrustCert)});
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
       std::string(config::kDevTrustCert)});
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
// listener waits on.
Step build_sign_in(Application& app) {
  auth::SignInSettings settings;
  settings.service_origin = std::string(config::kServiceOrigin);
  settings.dev_trust_pem = std::string(config::kDevTrustCert);
  app.state.add<auth::BrowserSignIn>(std::make_shared<auth::BrowserSignIn>(std::move(settings), *app.blocking));
  return {};
}

// The window's handlers reach the state objects, so they go in once all of them exist.
Step install_handlers(Application& app) {
  // The service's pages get the camera or microphone right after the user acted; the host
  // asks the user about every other request.
  app.host->set_media_policy([](const host::MediaRequest& request) {
    return window::allowed_without_prompt({request.address, request.microphone, request.camera, request.user_initiated});
  });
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
                                                          app.host->services(), *app.tasks);
  app.host->set_call_handler([&app](std::string command, Json args, host::Window* window, host::Responder answer) {
    app.calls.pass(
        [&app, command = std::move(command), args = std::move(args), window, answer = std::move(answer)]() mutable {
          app.commands->handle(command, args, window, std::move(answer));
        });
  });
  app.host->set_exit_guard([&app]() -> std::uint64_t {
    auto uploads = app.state.get<upload::UploadManager>();
    return uploads ? uploads->combined_upload_count() : 0;
  });
  app.host->set_before_exit(
      [&app] { switch_capture_protection_off(app.state, app.host->window(config::kMainWindow.label)); });
}

}  // namespace

// First: every other step keeps its files there.
Step open_data_folder(Application& app) {
  auto data = platform::resolve_data_folder(config::kProductName);
  if (!data) return std::unexpected(StartupError{data.error().describe()});
  app.data_folder = *data;

  // A file in the cache folder's place is a failure, not a folder.
  app.cache_folder = app.data_folder / "cache";
  std::error_code error;
  std::filesystem::create_directories(app.cache_folder, error);
  if (!error && !std::filesystem::is_directory(app.cache_folder, error) && !error)
    error = std::make_error_code(std::errc::not_a_directory);
  if (error) {
    platform::OsError os{error.value(), "create " + app.cache_folder.string(), {}};
    return std::unexpected(StartupError{os.describe()});
  }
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
  app.blocking->post([&app] {
    auto prepared = run_steps(app, {open_data_folder, open_cache});
    host::post_to_ui([&app, prepared = std::move(prepared)] {
      if (!prepared) fail_start(prepared.error().description);
      auto built = run_steps(app, {build_uploads, build_updates, build_installation_marker, build_window_controls,
                                   build_sign_in, install_handlers, show_window, start_update_checks,
                                   announce_ready});
      if (!built) fail_start(built.error().description);
      app.calls.open();
    });
  });
}

}  // namespace

void run_process() {
  static Application app;  // lives until the process ends; never destroyed (see below)

  auto built = host::Host::build();
  if (!built) fail_start(built.error());
  app.host = std::move(*built);
  app.tasks = std::make_unique<ThreadPool>(kTaskThreads);
  app.blocking = std::make_unique<ThreadPool>(kBlockingThreads);
  connect_host(app);
  start_setup(app);

  const int code = app.host->run();
  // Tasks may still be waiting on the UI thread that just stopped; joining them would
  // hang. Every write is complete when its operation returns, so end here.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace lumora::app
