#pragma once
// One end-to-end run of the real lumora binary: a private X display (Xvfb) with a window
// manager, a private session bus with an unlocked keyring, the development service with a
// scenario, and lumora with a private home, all ended when the session is destroyed (also
// when the test fails). Artifacts (screenshots, every process's output, the report stream)
// stay in <build>/e2e-artifacts/<Suite.Test>/.
//
// Adding a scenario: write tests/e2e/scenarios/<name>.js (it runs on /app and on
// /test/page of every origin; use window.LumoraTest from tools/devservice/web/test/
// harness.js) and a TEST that starts a DesktopSession naming it and checks its reports:
//
//   DesktopSession session({.scenario = "cache.js"});
//   ASSERT_TRUE(session.start());
//   auto report = session.wait_for_report("cache result", [](const Json& r) { return r["type"] == "cache"; });
//   ASSERT_TRUE(report);
//   EXPECT_EQ((*report)["value"], ...);

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "tests/e2e/process.h"
#include "tests/e2e/screen.h"
#include "tests/e2e/secret_scan.h"

namespace lumora::e2e {

using namespace std::chrono_literals;

struct SessionOptions {
  std::string scenario{};                       // file in tests/e2e/scenarios; empty = none
  std::map<std::string, std::string> params{};  // the scenario reads them from /test/params
  // Fault rules (JSON text, see tools/devservice/faults.h) switched on before lumora starts.
  std::vector<std::string> faults{};
  // Pages of other origins: the devservice also listens on another https port and on plain
  // http, and lumora runs in a private mount namespace where foreign.test resolves to
  // loopback and a test certificate for foreign.test and sub.localhost is trusted. Needs root.
  bool other_origins = false;
  // Holds lumora's ready signal until open_ready_gate() (sleep_gate_shim.c).
  bool gate_ready_signal = false;
  // The keyring answers nobody from just before lumora starts until release_keyring(), so
  // start-up waits in its keyring round trip.
  bool hold_keyring = false;
  // Changes to lumora's own environment, after the private defaults.
  std::vector<std::string> unset_env{};
  std::map<std::string, std::string> set_env{};
  // False: nothing listens on the service port when lumora starts; start_service() later.
  bool service_at_start = true;
  // Runs before lumora starts, given lumora's XDG_DATA_HOME.
  std::function<void(const std::filesystem::path&)> prepare_data_home{};
  // A notification service and a dock on the session bus that record what lumora sends
  // them (desktop_recorder.cc): desktop_records(), click_notification().
  bool record_desktop = false;
};

class DesktopSession {
 public:
  explicit DesktopSession(SessionOptions options);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Starts every process; a failure says which one and why.
  ::testing::AssertionResult start();

  // The first report (the "data" a page sent) for which `match` is true, waiting up to
  // `timeout`; nullopt (with the reason added as a test failure) when none came.
  std::optional<Json> wait_for_report(std::string_view what, const std::function<bool(const Json&)>& match,
                                      std::chrono::milliseconds timeout = 30s);
  std::vector<Json> reports();  // every report so far

  // Tells pages waiting in LumoraTest.wait(name) to go on.
  bool signal(const std::string& name);
  // Lets the held ready signal go (gate_ready_signal), then waits until the shim says so.
  ::testing::AssertionResult open_ready_gate(std::chrono::milliseconds timeout = 15s);
  bool add_fault(const std::string& rule_json);
  // What the service's update manifest offers from now on (tools/devservice/update_routes.h).
  bool offer_update(const std::string& words);
  // The service going away and coming back while lumora runs; its fault rules and waiting
  // pages go with it, its reports stay.
  ::testing::AssertionResult stop_service();
  ::testing::AssertionResult start_service();
  // Lets the held keyring (hold_keyring) answer again.
  ::testing::AssertionResult release_keyring();
  // What the recording desktop heard so far (record_desktop), oldest first: notifications
  // ("kind" "notify") and launcher updates ("kind" "launcher").
  std::vector<Json> desktop_records();
  // Clicks a recorded notification: the service emits ActionInvoked(id, action).
  ::testing::AssertionResult click_notification(std::uint32_t id, const std::string& action = "default");
  // Requests per "METHOD path" the devservice has seen (GET /test/stats).
  std::optional<Json> request_counts();

  // A screenshot of the whole display, saved as <artifacts>/<name>.png; its path is printed.
  std::optional<Image> screenshot(const std::string& name);
  // The lumora window (title "Lumora") once it is mapped.
  std::optional<WindowGeometry> wait_for_window(std::chrono::milliseconds timeout = 30s);
  std::optional<WindowGeometry> window();
  bool any_lumora_window();

  // lumora's exit status once it has ended within `timeout`.
  std::optional<ExitStatus> wait_for_lumora_exit(std::chrono::milliseconds timeout);
  bool lumora_running();
  std::string lumora_stderr() const;

  // Starts one more lumora exactly as the first (same display, bus, home and environment,
  // less `unset_env`); its output goes to <artifacts>/<name>.stdout and .stderr. The
  // caller owns it; a failure to start is added as a test failure.
  std::optional<ChildProcess> launch_lumora_again(const std::string& name,
                                                  const std::vector<std::string>& unset_env = {});
  std::string launch_stderr(const std::string& name) const;
  // Runs a program (a name on PATH) on the session's display and bus, as lumora sees them;
  // its standard output, or nullopt when it failed or ran past 30 s.
  std::optional<std::string> run_in_session(std::vector<std::string> argv);
  // lumora's XDG_DATA_HOME (its data folder is <this>/Lumora).
  std::filesystem::path data_home() const { return home_ / ".local/share"; }

  const std::filesystem::path& artifacts() const { return artifacts_; }
  const std::string& display() const { return display_; }
  // lumora's XDG_RUNTIME_DIR; removed when the session ends.
  const std::filesystem::path& runtime_folder() const { return runtime_; }

 private:
  ::testing::AssertionResult lock_service_port();
  ::testing::AssertionResult start_display();
  ::testing::AssertionResult start_session_bus();
  ::testing::AssertionResult start_desktop_recorder();
  ::testing::AssertionResult start_devservice();
  ::testing::AssertionResult start_lumora();
  ::testing::AssertionResult make_other_origin_files();
  std::vector<std::string> base_env() const;
  std::vector<std::string> lumora_argv() const;
  std::vector<std::string> lumora_env() const;
  void read_new_report_lines();
  void stop_everything();
  std::vector<Secret> secrets_of_the_run();
  void scan_artifacts_for_secrets();

  SessionOptions options_;
  std::filesystem::path artifacts_;  // kept after the run
  std::filesystem::path runtime_;    // short path for sockets, removed after the run
  std::filesystem::path home_;
  std::string display_;
  std::string bus_address_;
  std::optional<ChildProcess> xvfb_, window_manager_, bus_, keyring_, desktop_recorder_, devservice_, lumora_;
  std::optional<Screen> screen_;
  std::vector<Json> reports_;
  std::uintmax_t report_offset_ = 0;
  std::string report_partial_;
  int port_lock_ = -1;
  bool keyring_held_ = false;
};

// `timeout` stretched by the build's test time scale: sanitizer builds run several times
// slower, and every wait of the harness for something that must happen goes through this.
std::chrono::milliseconds patience(std::chrono::milliseconds timeout);

// Polls `condition` every 50 ms until it holds (true) or the time is up (false).
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Every line of a JSON-lines file that parses, in order; a missing file reads as none.
std::vector<Json> read_json_lines(const std::filesystem::path& path);

// The report's "data".type equals `type` (and, when given, "data".page.path equals `path`).
std::function<bool(const Json&)> report_of_type(std::string type, std::string path = "");

}  // namespace lumora::e2e
