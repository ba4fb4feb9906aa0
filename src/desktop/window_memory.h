#pragma once
// The main window as the person left it: size, maximised state and, where the window
// system lets an application place its windows (X11, not Wayland), position. Kept in a
// small file of the data folder and read back at the next start as outside input: a file
// that is damaged, or describes a window no screen could show, never shapes the window.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumora::desktop {

struct Point {
  int x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

// The window in its normal (not maximised) state, and whether it was maximised.
struct RememberedWindow {
  int width = 0, height = 0;
  std::optional<Point> position;  // of the frame's top-left corner, on the whole screen
  bool maximized = false;
  friend bool operator==(const RememberedWindow&, const RememberedWindow&) = default;
};

// The file's name in the data folder.
inline constexpr std::string_view kWindowMemoryFile = "window.json";

// Larger than any window file this writes; a larger one is not ours.
inline constexpr std::size_t kWindowMemoryMaxBytes = 4096;

// nullopt for anything but a file write_window_memory() could have written: not JSON, a
// member missing or of another type, a size below the window's minimum or beyond any
// screen, a position beyond what a screen can address.
std::optional<RememberedWindow> read_window_memory(std::string_view text);
std::string write_window_memory(const RememberedWindow& window);

// Where and how the window opens, given what was remembered and the work areas of the
// monitors now attached (empty when the host cannot tell).
struct WindowPlacement {
  int width = 0, height = 0;
  std::optional<Point> position;  // nullopt: centred
  bool maximized = false;
  friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

// Nothing remembered: the first-start size, centred. A remembered size that a monitor is
// now too small for shrinks to that monitor (never below the minimum); a position from
// which too little of the window would show on any monitor to reach its title bar is
// dropped and the window is centred.
WindowPlacement place_window(const std::optional<RememberedWindow>& remembered, std::span<const Area> monitors);

}  // namespace lumora::desktop
