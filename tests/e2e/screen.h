#pragma once
// What a person would see on the test display: windows found by title through Xlib, and
// screenshots as pixels.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace lumora::e2e {

struct Rgb {
  int red = 0, green = 0, blue = 0;
  // Largest difference of one channel: 0 = same colour.
  int distance(const Rgb& other) const;
};

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // RGB, row by row
  Rgb at(int x, int y) const;
};

// Reads any picture ImageMagick reads (PNG screenshots) by converting it to PPM.
std::optional<Image> load_image(const std::filesystem::path& picture, std::string* error);

struct WindowGeometry {
  int x = 0, y = 0;  // of the client area, in root coordinates
  int width = 0, height = 0;
};

// A connection to an X display; closed on destruction.
class Screen {
 public:
  static std::optional<Screen> open(const std::string& display);
  Screen(Screen&& other) noexcept;
  Screen& operator=(Screen&&) = delete;
  ~Screen();

  int width() const;
  int height() const;
  bool window_manager_running();
  // The viewable client window whose title is exactly `title`.
  std::optional<WindowGeometry> find_window(const std::string& title);

 private:
  explicit Screen(Display* display) : display_(display) {}
  Display* display_ = nullptr;
};

}  // namespace lumora::e2e
