// The window and shell commands: they act on the calling window (close, minimise,
// maximise, move, capture protection) or hand a link to the desktop. Errors of the window
// module become the page's AppError here, once.
#include "commands/command.h"
#include "commands/origin_guard.h"
#include "window/capture_protection.h"
#include "window/external_links.h"

namespace lumora::commands {
namespace {

using Result = std::expected<Json, AppError>;

Result host_failure() { return std::unexpected(AppError::of(ErrorCode::internal_error)); }

Result link_result(std::expected<void, window::LinkError> opened) {
  if (opened) return nullptr;
  switch (opened.error()) {
    case window::LinkError::Refused:
      return std::unexpected(AppError::of(ErrorCode::invalid_request));
    case window::LinkError::OpenFailed:
      return std::unexpected(AppError::link_open_failed());
  }
  return host_failure();
}

}  // namespace

std::vector<Command> window_commands() {
  std::vector<Command> rows;
  rows.push_back({"close_window", {}, {}, RunMode::Handler, [](const Args&, Context& context) -> Result {
                    // The close button's path: the exit handling decides whether the app ends.
                    if (!context.window.request_close()) return host_failure();
                    return nullptr;
                  }});
  rows.push_back({"minimize_window", {}, {}, RunMode::Handler, [](const Args&, Context& context) -> Result {
                    if (!context.window.minimize()) return host_failure();
                    return nullptr;
                  }});
  rows.push_back({"toggle_maximize", {}, {}, RunMode::Handler, [](const Args&, Context& context) -> Result {
                    auto maximized = context.window.is_maximized();
                    if (!maximized) return host_failure();
                    const bool wanted = !*maximized;
                    if (!context.window.set_maximized(wanted)) return host_failure();
                    return wanted;  // the new state
                  }});
  rows.push_back({"set_capture_protection",
                  {{"enabled", ArgType::Boolean}},
                  {needs<window::CaptureProtection>("protection")},
                  RunMode::Handler,
                  [](const Args& args, Context& context) -> Result {
                    auto protection = context.state.get<window::CaptureProtection>();
                    const auto state = protection->set(context.window, args.boolean("enabled"));
                    return Json::object({{"enabled", state.enabled}, {"supported", state.supported}});
                  }});
  rows.push_back({"start_window_drag", {}, {}, RunMode::Handler, [](const Args&, Context& context) -> Result {
                    // Started from the mouse press the page is handling; none to start from is a refusal.
                    if (!context.window.start_drag()) return host_failure();
                    return nullptr;
                  }});
  rows.push_back({"open_external", {{"url", ArgType::String}}, {}, RunMode::Handler,
                  [](const Args& args, Context& context) -> Result {
                    return link_result(window::open_external(*context.services.opener, args.string("url")));
                  }});
  rows.push_back({"open_media_settings", {{"device", ArgType::String}}, {}, RunMode::Handler,
                  [](const Args& args, Context& context) -> Result {
                    auto uri = window::media_settings_uri(args.string("device"));
                    if (!uri) return std::unexpected(AppError::of(ErrorCode::invalid_request));
                    // The settings page takes exactly open_external's road, guard included.
                    if (auto allowed = check_origin(context.window); !allowed) return std::unexpected(allowed.error());
                    return link_result(window::open_external(*context.services.opener, *uri));
                  }});
  return rows;
}

}  // namespace lumora::commands
