// Two figures of the real web-view host, in one run under a display:
//  1. time from process start to the boot page painted (first load finished, then two
//     animation frames so a frame has really been produced);
//  2. a page-bridge round trip (page -> permission check -> command table -> origin guard
//     -> a body that does no work -> answer -> page), against a bare WebKit script-message
//     echo (a handler with reply that answers at once) measured in the same run.
// The last line is the round-trip ratio bridge / bare echo.
//
// The bare echo runs in a view of its own, as a bare WebKit view would. A second echo handler
// in the host's own view (its page, web process and content manager) is measured too: two
// web processes can sit in different scheduling states for a whole run on a shared machine,
// which moves their round trips by 100 us or more; the same-view ratio is the bridge's own
// work (relay hop, permission check, JSON) without that. Under `taskset -c 0` every process
// shares one processor, no round trip waits for another processor to wake, and the two
// echoes come within a few microseconds of each other.
//
//   bridge_bench [--policy product|never|always|on-demand] [--animate]
//
// Both web views use the same hardware-acceleration policy, printed with the figures:
// "product" (default) is what the application chooses for this machine (host/graphics.h),
// the others force WebKit's policy on both views. Without --animate no animation runs in
// either page (the boot page's spinner is stopped); with it, both pages run the same CSS
// animation, as the boot page and the service's pages do while the user waits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "commands/table.h"
#include "core/json.h"
#include "host/host.h"

namespace {

using namespace lumora;

// Milliseconds since this process started, from the kernel's own start time.
double millis_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: starttime in clock ticks since boot
  const double start_seconds = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return (now.tv_sec + now.tv_nsec / 1e9 - start_seconds) * 1000.0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Options {
  std::string policy = "product";
  bool animate = false;
};
Options options;

const char* policy_name(WebKitHardwareAccelerationPolicy policy) {
  switch (policy) {
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER: return "never";
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS: return "always";
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND: return "on-demand";
  }
  return "?";
}

// The web view of the host's main window.
WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* child = children; child && !found; child = child->next) found = find_web_view(GTK_WIDGET(child->data));
  g_list_free(children);
  return found;
}

WebKitWebView* host_web_view() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* window = windows; window && !found; window = window->next) found = find_web_view(GTK_WIDGET(window->data));
  g_list_free(windows);
  return found;
}

// Either every animation stops, or both pages run the same one.
std::string animation_script() {
  if (!options.animate)
    return "const s = document.createElement('style');"
           "s.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }';"
           "document.head.appendChild(s);";
  return "const s = document.createElement('style');"
         "s.textContent = '@keyframes bench-spin { to { transform: rotate(360deg); } }"
         " .bench-spinner { width: 48px; height: 48px; border: 6px solid #ccc; border-top-color: #333;"
         " border-radius: 50%; animation: bench-spin 0.8s linear infinite; }';"
         "document.head.appendChild(s);"
         "const d = document.createElement('div'); d.className = 'bench-spinner'; document.body.appendChild(d);";
}

constexpr int kRounds = 20;
// Page clocks tick in whole milliseconds: 500 calls give a batch a resolution of 2 us.
constexpr int kCallsPerBatch = 500;

constexpr const char* kTwoFrames =
    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;";

// The boot page's one-second fallback would navigate away mid-run (the benchmark never
// emits "app_ready"): no new timers from now on, and the ones already set are cleared.
constexpr const char* kStayOnBootPage =
    "window.setTimeout = () => 0; for (let i = 1; i < 1000; i++) clearTimeout(i);"
    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;";

// One batch of sequential calls; returns microseconds per call.
std::string batch(const std::string& call) {
  return "const t0 = performance.now();"
         "for (let i = 0; i < " + std::to_string(kCallsPerBatch) + "; i++) await " + call + ";"
         "return (performance.now() - t0) * 1000 / " + std::to_string(kCallsPerBatch) + ";";
}

std::optional<double> read_number(const std::optional<std::string>& json) {
  if (!json) return std::nullopt;
  auto parsed = parse_json(*json);
  if (!parsed || !parsed->is_number()) return std::nullopt;
  return parsed->get<double>();
}

std::optional<std::string> finish_script(GObject* source, GAsyncResult* result) {
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (!value) return std::nullopt;
  char* json = jsc_value_to_json(value, 0);
  std::optional<std::string> text;
  if (json) text = json;
  g_free(json);
  g_object_unref(value);
  return text;
}

gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

struct Bench {
  host::Host* host = nullptr;
  WebKitWebView* echo_view = nullptr;
  std::chrono::steady_clock::time_point echo_created;
  bool boot_seen = false;
  int round = 0;
  bool failed = false;
  WebKitHardwareAccelerationPolicy host_policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  double boot_painted_ms = -1;
  double echo_painted_ms = -1;
  std::vector<double> bridge_us, echo_us, same_view_echo_us;

  void stop(bool failure) {
    failed = failure;
    host->services().app->exit(0);
  }

  // Round: a bridge batch in the host's page, then an echo batch in the bare view, so
  // both see the same machine load.
  void next_round() {
    if (round++ == kRounds) return stop(false);
    host->run_page_script(batch("window.__LUMORA__.invoke('cache_stats')"), [this](std::optional<std::string> json) {
      auto per_call = read_number(json);
      if (!per_call) return stop(true);
      bridge_us.push_back(*per_call);
      const std::string echo = batch("window.webkit.messageHandlers.echo.postMessage('ping')");
      webkit_web_view_call_async_javascript_function(
          echo_view, echo.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* self = static_cast<Bench*>(data);
            auto per_call = read_number(finish_script(source, result));
            if (!per_call) return self->stop(true);
            self->echo_us.push_back(*per_call);
            self->same_view_echo();
          },
          this);
    });
  }

  void same_view_echo() {
    host->run_page_script(batch("window.webkit.messageHandlers.bench_echo.postMessage('ping')"),
                          [this](std::optional<std::string> json) {
                            auto per_call = read_number(json);
                            if (!per_call) return stop(true);
                            same_view_echo_us.push_back(*per_call);
                            next_round();
                          });
  }

  // The baseline: a bare web view with one script-message handler that answers at once.
  void open_echo_view() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
    echo_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    // The same compositing as the host's view.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(echo_view), host_policy);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(echo_view));
    gtk_widget_show_all(window);
    echo_created = std::chrono::steady_clock::now();
    g_signal_connect(echo_view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       const std::string script = animation_script() + kTwoFrames;
                       webkit_web_view_call_async_javascript_function(
                           view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                           [](GObject* source, GAsyncResult* result, gpointer data) {
                             auto* self = static_cast<Bench*>(data);
                             finish_script(source, result);
                             self->echo_painted_ms = std::chrono::duration<double, std::milli>(
                                                         std::chrono::steady_clock::now() - self->echo_created)
                                                         .count();
                             self->next_round();
                           },
                           data);
                     }),
                     this);
    webkit_web_view_load_html(echo_view, "<!doctype html><title>echo</title><p>echo</p>", "about:blank");
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--animate") options.animate = true;
    else if (arg == "--policy" && i + 1 < argc) options.policy = argv[++i];
    else {
      std::cerr << "usage: bridge_bench [--policy product|never|always|on-demand] [--animate]\n";
      return 2;
    }
  }
  auto built = host::Host::build();
  if (!built) {
    std::cerr << "cannot start the host: " << built.error() << "\n";
    return 1;
  }
  host::Host& host = **built;
  host.show_main_window();

  // A table whose one row does no work, under a name the page permissions admit.
  StateRegistry state;
  ThreadPool tasks(1);
  std::vector<commands::Command> rows;
  rows.push_back({"cache_stats", {}, {}, commands::RunMode::Handler,
                  [](const commands::Args&, commands::Context&) -> std::expected<Json, AppError> { return nullptr; }});
  commands::CommandTable table(std::move(rows), state, host.services(), tasks);
  host.set_call_handler([&table](std::string command, Json args, host::Window* window, host::Responder answer) {
    table.handle(command, args, window, std::move(answer));
  });

  Bench bench;
  bench.host = &host;
  host.set_page_loaded_observer([&bench](std::string_view address) {
    if (bench.boot_seen || !address.starts_with("lumora://")) return;
    bench.boot_seen = true;
    WebKitWebView* view = host_web_view();
    if (!view) return bench.stop(true);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (options.policy == "never")
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    else if (options.policy == "always")
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    else if (options.policy == "on-demand")
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
    bench.host_policy = webkit_settings_get_hardware_acceleration_policy(settings);
    // The same-view echo: a main-world handler beside the bridge's private-world one.
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench_echo", nullptr))
      return bench.stop(true);
    g_signal_connect(content, "script-message-with-reply-received::bench_echo", G_CALLBACK(on_echo), nullptr);
    const std::string script = animation_script() + kStayOnBootPage;
    bench.host->run_page_script(script, [&bench](std::optional<std::string>) {
      bench.boot_painted_ms = millis_since_process_start();
      bench.open_echo_view();
    });
  });
  host.run();

  if (bench.failed || bench.bridge_us.empty() || bench.echo_us.empty()) {
    std::cerr << "measurement incomplete\n";
    return 1;
  }
  const double bridge = median(bench.bridge_us);
  const double echo = median(bench.echo_us);
  const double same_view_echo = median(bench.same_view_echo_us);
  // Each round ran a bridge batch and an echo batch back to back; the median of the
  // per-round ratios resists load that comes and goes on a shared machine.
  auto ratios_to = [&](const std::vector<double>& baseline) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < bench.bridge_us.size() && i < baseline.size(); ++i)
      if (baseline[i] > 0) ratios.push_back(bench.bridge_us[i] / baseline[i]);
    return ratios;
  };
  std::printf("hardware-acceleration policy: %s on both views (%s), %s\n", policy_name(bench.host_policy),
              options.policy == "product" ? "as the application chooses on this machine" : "forced",
              options.animate ? "both pages animating" : "no animation");
  std::printf("boot page painted: %.1f ms after process start\n", bench.boot_painted_ms);
  std::printf("bare web view painted: %.1f ms after it was created (same process, warm)\n", bench.echo_painted_ms);
  std::printf("bridge round trip: %.1f us per call (median of %zu batches of %d)\n", bridge, bench.bridge_us.size(),
              kCallsPerBatch);
  std::printf("bare script-message echo: %.1f us per call (median of %zu batches of %d)\n", echo,
              bench.echo_us.size(), kCallsPerBatch);
  std::printf("bare script-message echo in the host's own view: %.1f us per call (median of %zu batches of %d)\n",
              same_view_echo, bench.same_view_echo_us.size(), kCallsPerBatch);
  std::printf("bridge round trip / echo in the same view (median of per-round ratios): %.2f\n",
              median(ratios_to(bench.same_view_echo_us)));
  std::printf("bridge round trip / bare echo (median of per-round ratios): %.2f\n", median(ratios_to(bench.echo_us)));
  std::fflush(stdout);
  std::_Exit(0);  // as the application does: nothing to tear down
}
