/*
 * Two independent ways of looking at the test display. load_image has ImageMagick's convert
 * rewrite a picture as PPM, then parses that file into an Image whose pixels Image::at returns as
 * Rgb values. Screen owns one Xlib connection, which open makes, a move hands on and the
 * destructor closes. Its find_window walks the window tree from the root, reads titles through
 * title_of, and depends on the error handler that open installs, since a window can vanish between
 * two requests.
 */
#include "tests/e2e/screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <utility>

#include "tests/e2e/process.h"

namespace lumora::e2e {

int Rgb::distance(const Rgb& other) const {
  // {10, 20, 30} against {13, 15, 30} gives max(3, 5, 0) = 5.
  return std::max({std::abs(red - other.red), std::abs(green - other.green), std::abs(blue - other.blue)});
}

Rgb Image::at(int x, int y) const {
  // Rows follow each other without padding, three bytes a pixel: in an image 10 wide, (2, 1)
  // starts at (1 * 10 + 2) * 3 = 36. Nothing checks the range, so x and y must lie inside the
  // image.
  std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  return {pixels[i], pixels[i + 1], pixels[i + 2]};
}

std::optional<Image> load_image(const std::filesystem::path& picture, std::string* error) {
  auto ppm = std::filesystem::path(picture).replace_extension(".ppm");
  std::string spawn_error;
  // The depth of 8 bits gives one byte per channel, which the header check for 255 and the buffer
  // size below both rely on.
  auto convert = ChildProcess::start({.argv = {"convert", picture.string(), "-depth", "8", "ppm:" + ppm.string()},
                                      .env = {"PATH=/usr/local/bin:/usr/bin:/bin"}},
                                     &spawn_error);
  if (!convert) {
    *error = spawn_error;
    return std::nullopt;
  }
  auto status = convert->wait_for(std::chrono::seconds(30));
  // Without a status, a normal exit and code 0, the PPM may be missing or partial, so it is not
  // parsed.
  if (!status || !status->exited || status->code != 0) {
    *error = "convert could not turn " + picture.string() + " into PPM";
    return std::nullopt;
  }
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int max_value = 0;
  Image image;
  in >> magic >> image.width >> image.height >> max_value;
  in.get();  // the single white-space byte before the pixels
  // This also catches an empty or unreadable file: the extractions fail and magic stays empty.
  if (magic != "P6" || max_value != 255 || image.width <= 0 || image.height <= 0) {
    *error = "unexpected PPM header in " + ppm.string();
    return std::nullopt;
  }
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  in.read(reinterpret_cast<char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
  // Removed before the stream is checked, so a truncated file does not stay behind either.
  std::filesystem::remove(ppm);
  if (!in) {
    *error = "truncated PPM " + ppm.string();
    return std::nullopt;
  }
  return image;
}

std::optional<Screen> Screen::open(const std::string& display) {
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return std::nullopt;
  // Windows come and go while the tree is walked; Xlib's default handler would end the test
  // on the first BadWindow.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  return Screen(connection);
}

// open's return moves a temporary Screen into the optional. Nulling the source keeps that
// temporary's destructor from closing the connection.
Screen::Screen(Screen&& other) noexcept : display_(std::exchange(other.display_, nullptr)) {}

Screen::~Screen() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

int Screen::width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
int Screen::height() const { return DisplayHeight(display_, DefaultScreen(display_)); }

bool Screen::window_manager_running() {
  Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Without the property the call still succeeds, but type is None and count 0, so both are tested
  // as well as the status.
  int status = XGetWindowProperty(display_, DefaultRootWindow(display_), check, 0, 1, False, XA_WINDOW, &type,
                                  &format, &count, &after, &data);
  bool running = status == Success && type == XA_WINDOW && count == 1;
  if (data) XFree(data);
  return running;
}

namespace {

std::optional<std::string> title_of(Display* display, Window window) {
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units, so 1024 reads up to 4096 bytes of title. A window without this
  // property leaves data null and falls through to the older WM_NAME, read by XFetchName.
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name != nullptr) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return std::nullopt;
}

}  // namespace

std::optional<WindowGeometry> Screen::find_window(const std::string& title) {
  XSync(display_, False);
  std::optional<WindowGeometry> found;
  // Depth first, parent before children; the first match sets found, which stops the remaining
  // visits.
  std::function<void(Window)> visit = [&](Window window) {
    if (found) return;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes)) return;
    if (attributes.map_state == IsViewable && title_of(display_, window) == title) {
      int x = 0, y = 0;
      Window child;
      // The attributes' own x and y are relative to the parent, which may be a window manager's
      // frame, so the client area's origin is translated to root coordinates.
      XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
      found = WindowGeometry{x, y, attributes.width, attributes.height};
      return;
    }
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return;
    for (unsigned int i = 0; i < count && !found; ++i) visit(children[i]);
    if (children) XFree(children);
  };
  visit(DefaultRootWindow(display_));
  return found;
}

}  // namespace lumora::e2e
