#include "app/startup.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "cache/store.h"
#include "core/check.h"
#include "platform/platform.h"
#include "upload/manager.h"
#include "upload/setup.h"
#include "window/capture_protection.h"
#include "window/external_links.h"
#include "window/media_permission.h"

namespace lumora::app {
namespace {

constexpr std::size_t kTaskThreads = 4;

[[noreturn]] void fail_start(std::string_view description) {
  platform::fail_fast("failed to build " + std::string(config::kProductName) + ": " + std::string(description));
}

// Step 12: a detached thread tells the pages the native side is ready. An emit failure
// is ignored: the boot page's own fallback opens the service anyway.
void start_ready_signal(host::EventEmitter& events) {
  std::thread([&events] {
    std::this_thread::sleep_for(std::chrono::milliseconds(config::kReadyDelayMilliseconds));
    events.emit(config::kReadyEvent, nullptr);
  }).detach();
}

// Step 10.3: files dropped on the main window become a drop the page can upload. Files
// merely dragged over are authorised early, as the user handed them to the window.
void install_drop_handler(host::Host& host, std::shared_ptr<upload::UploadManager> uploads) {
  host.set_drop_handler([uploads = std::move(uploads), &events = host.events()](const host::DropEvent& drop) {
    if (drop.kind != host::DropEvent::Kind::Entered && drop.kind != host::DropEvent::Kind::Dropped) return;
    std::vector<std::string> paths;
    paths.reserve(drop.paths.size());
    for (const auto& path : drop.paths) paths.push_back(path.string());
    uploads->authorize_dropped_paths(paths);
    if (drop.kind != host::DropEvent::Kind::Dropped) return;
    auto registered = uploads->register_drop(paths);
    if (!registered) return;  // nothing usable, or too many paths: the page hears nothing
    events.emit("desktop://files-dropped", files_dropped_payload(*registered, drop.x, drop.y));
  });
}

void install_media_policy(host::Host& host) {
  host.set_media_policy([](const host::MediaRequest& request) {
    return window::allowed_without_prompt({request.address, request.microphone, request.camera, request.user_initiated});
  });
}

void install_new_window_handler(host::Host& host) {
  host.set_new_window_handler([&opener = *host.services().opener](std::string_view address) {
    (void)window::open_external(opener, address);  // a refused link or a failed open: nothing happens
  });
}

}  // namespace

Json files_dropped_payload(const upload::RegisteredDrop& drop, double x, double y) {
  Json paths = Json::array();
  // Invalid UTF-8 in a path becomes U+FFFD when the event is serialised.
  for (const auto& path : drop.paths) paths.push_back(path.string());
  auto coordinate = [](double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); };
  return Json::object({{"dropId", drop.drop_id},
                       {"paths", std::move(paths)},
                       {"position", Json::object({{"x", coordinate(x)}, {"y", coordinate(y)}})}});
}

void switch_capture_protection_off(const StateRegistry& state, host::Window* main) {
  // Before start-up registered the state nothing can have switched protection on.
  if (auto protection = state.get<window::CaptureProtection>()) protection->switch_off_for_exit(main);
}

std::expected<void, StartupError> prepare_folders(Application& app) {
  // Step 1: the per-user data folder, created on every resolve.
  auto data = platform::resolve_data_folder(config::kProductName);
  if (!data) return std::unexpected(StartupError{data.error().describe()});
  app.data_folder = *data;

  // Step 2: the cache folder. A file in its place is a failure, not a folder.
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

std::expected<void, StartupError> run_setup(Application& app) {
  // Steps 1-2: data folder and cache folder.
  if (auto folders = prepare_folders(app); !folders) return folders;

  // Steps 3-5: master key, cache index database, CacheStore.      [cache]
  auto opened_cache = cache::open_store(app.cache_folder);
  if (!opened_cache) return std::unexpected(StartupError{opened_cache.error().describe()});
  std::shared_ptr<cache::CacheStore> cache_store = std::move(*opened_cache);
  // Steps 6-7: upload HTTP client and UploadManager.              [upload]
  auto built_uploads = upload::build_upload_manager(
      cache_store, app.host->events(),
      {std::string(config::kServiceOrigin), std::string(config::kUserAgent), std::string(config::kDevTrustCert)});
  if (!built_uploads) return std::unexpected(StartupError{built_uploads.error().message});
  std::shared_ptr<upload::UploadManager> upload_manager = std::move(*built_uploads);
  // Step 8: UpdateManager.                                        [updater]

  // Step 9: register the state objects, in the documented order.  [each feature]
  app.state.add<cache::CacheStore>(cache_store);
  app.state.add<upload::UploadManager>(upload_manager);
  app.state.add<window::CaptureProtection>(std::make_shared<window::CaptureProtection>());

  // Step 10: the main window, when there is one.
  if (host::Window* main = app.host->window(config::kMainWindow.label)) {
    if (!main->set_title(config::kMainWindow.title)) return std::unexpected(StartupError{"the window title could not be set"});
    // 10.2: media-permission handler: the service's pages get the camera or microphone
    // right after the user acted; the host asks the user about every other request.
    install_media_policy(*app.host);
    // Links that ask for a new window leave for the user's browser, only as open_external would.
    install_new_window_handler(*app.host);
    // 10.3: drag-and-drop handler, with its own reference to the UploadManager.
    auto uploads = app.state.get<upload::UploadManager>();
    LUMORA_CHECK(uploads);
    install_drop_handler(*app.host, std::move(uploads));
  }

  // Step 11: background update loop when an update key is built in. [updater]

  // Leftovers of crashed writes are reclaimed a while after start-up, off the UI thread. [cache]
  cache::schedule_orphan_sweep(cache_store, std::chrono::minutes(2));

  // Step 12: the ready signal.
  start_ready_signal(app.host->events());
  return {};
}

void run_process() {
  static Application app;  // lives until the process ends; never destroyed (see below)

  auto built = host::Host::build();
  if (!built) fail_start(built.error());
  app.host = std::move(*built);

  app.tasks = std::make_unique<ThreadPool>(kTaskThreads);
  app.commands = std::make_unique<commands::CommandTable>(commands::application_rows(), app.state,
                                                          app.host->services(), *app.tasks);
  app.host->set_call_handler([](std::string command, Json args, host::Window* window, host::Responder answer) {
    app.commands->handle(command, args, window, std::move(answer));
  });

  // Exit handling: closing the window is refused while uploads run (running tasks plus
  // what the page reported). Before the manager is registered nothing can be running.
  app.host->set_exit_guard([]() -> std::uint64_t {
    auto uploads = app.state.get<upload::UploadManager>();
    return uploads ? uploads->combined_upload_count() : 0;
  });
  app.host->set_before_exit([] { switch_capture_protection_off(app.state, app.host->window(config::kMainWindow.label)); });

  if (auto setup = run_setup(app); !setup) fail_start(setup.error().description);

  const int code = app.host->run();
  // Tasks may still be waiting on the UI thread that just stopped; joining them would
  // hang. Every write is complete when its operation returns, so end here.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace lumora::app
