#pragma once
// Whether the web view composites with the GPU. On a machine whose OpenGL is software
// (virtual machines, remote desktops, Xvfb), accelerated compositing renders every frame
// of an animating page through software GL: the X server saturates and every page-bridge
// call waits for the frame (tens of milliseconds instead of a fraction of one). Painting
// without compositing is then much cheaper.

#include <optional>
#include <string>
#include <vector>

namespace lumora::host {

// What the machine tells about its graphics, gathered without creating a GL context (that
// would cost start-up time).
struct GraphicsFacts {
  // Render nodes (/dev/dri/renderD*) this user may open for reading and writing: the
  // kernel's sign of a GPU that user space can draw with.
  int usable_render_nodes = 0;
  // Mesa's switches for software rendering, when set.
  std::optional<std::string> libgl_always_software;  // LIBGL_ALWAYS_SOFTWARE
  std::optional<std::string> gallium_driver;         // GALLIUM_DRIVER
};

enum class Compositing {
  WebKitDefault,  // leave WebKit's hardware-acceleration policy as it is
  Never,          // hardware-acceleration policy "never": paint without compositing
};

// Never when OpenGL would be software: no usable render node, or Mesa told to render in
// software. Otherwise WebKit decides.
Compositing choose_compositing(const GraphicsFacts& facts);

// The facts of this machine and process environment.
GraphicsFacts probe_graphics();

}  // namespace lumora::host
