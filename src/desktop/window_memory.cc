#include "desktop/window_memory.h"

#include <algorithm>

#include "config/config.h"
#include "core/json.h"

namespace lumora::desktop {
namespace {

// Wider or taller than any monitor made (8K is 7680 x 4320) with room for a few side by
// side; a larger window is not one a person left.
constexpr int kMaxSide = 16384;
// X11 addresses the screen in signed 16-bit coordinates.
constexpr int kMaxCoordinate = 32767;
// How much of the window's top edge must lie on one monitor for a person to grab the
// title bar and pull the rest into view.
constexpr int kReachableWidth = 100;
constexpr int kTitleBarHeight = 40;

std::optional<int> bounded(const RecordReader& record, std::string_view name, int low, int high) {
  auto value = record.i64(name);
  if (!value || *value < low || *value > high) return std::nullopt;
  return static_cast<int>(*value);
}

// The monitor whose work area holds enough of the window's top edge at `position`.
const Area* monitor_holding_title(Point position, int width, std::span<const Area> monitors) {
  for (const Area& area : monitors) {
    const int left = std::max(position.x, area.x);
    const int right = std::min(position.x + width, area.x + area.width);
    const bool vertical = position.y >= area.y && position.y + kTitleBarHeight <= area.y + area.height;
    if (vertical && right - left >= std::min(kReachableWidth, width)) return &area;
  }
  return nullptr;
}

}  // namespace

std::optional<RememberedWindow> read_window_memory(std::string_view text) {
  if (text.size() > kWindowMemoryMaxBytes) return std::nullopt;
  auto parsed = parse_json_record(text);
  if (!parsed) return std::nullopt;
  RecordReader record(*parsed);
  const auto& limits = config::kMainWindow;
  auto width = bounded(record, "width", limits.min_width, kMaxSide);
  auto height = bounded(record, "height", limits.min_height, kMaxSide);
  auto maximized = record.boolean("maximized");
  if (!width || !height || !maximized) return std::nullopt;

  RememberedWindow window{*width, *height, std::nullopt, *maximized};
  const bool has_x = record.has("x"), has_y = record.has("y");
  if (has_x != has_y) return std::nullopt;
  if (has_x) {
    auto x = bounded(record, "x", -kMaxCoordinate, kMaxCoordinate);
    auto y = bounded(record, "y", -kMaxCoordinate, kMaxCoordinate);
    if (!x || !y) return std::nullopt;
    window.position = Point{*x, *y};
  }
  return window;
}

std::string write_window_memory(const RememberedWindow& window) {
  Json record = {{"width", window.width}, {"height", window.height}};
  if (window.position) {
    record["x"] = window.position->x;
    record["y"] = window.position->y;
  }
  record["maximized"] = window.maximized;
  return to_json_text(record) + "\n";
}

WindowPlacement place_window(const std::optional<RememberedWindow>& remembered, std::span<const Area> monitors) {
  const auto& first_start = config::kMainWindow;
  WindowPlacement placement{first_start.width, first_start.height, std::nullopt, false};
  if (!remembered) return placement;
  placement.width = remembered->width;
  placement.height = remembered->height;
  placement.maximized = remembered->maximized;

  const Area* monitor = monitors.empty() ? nullptr : &monitors.front();
  if (remembered->position) {
    if (const Area* holding = monitor_holding_title(*remembered->position, remembered->width, monitors)) {
      placement.position = remembered->position;
      monitor = holding;
    }
  }
  // A window larger than its monitor (remembered on a larger one) would hide its edges.
  if (monitor) {
    placement.width = std::max(first_start.min_width, std::min(placement.width, monitor->width));
    placement.height = std::max(first_start.min_height, std::min(placement.height, monitor->height));
  }
  return placement;
}

}  // namespace lumora::desktop
