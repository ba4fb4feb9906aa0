/*
 * Decides whether the web view may composite, in two steps: probe_graphics gathers facts from the
 * device directory and the environment, and choose_compositing judges them without touching the
 * system, so it can be given made-up facts.
 */
#include "host/graphics.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace lumora::host {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Mesa reads LIBGL_ALWAYS_SOFTWARE as a boolean: set and not false means software.
bool says_true(const std::optional<std::string>& value) {
  // Unset and empty both count as false; a value outside the list below, such as "1" or "2",
  // counts as true.
  if (!value || value->empty()) return false;
  for (std::string_view off : {"0", "false", "no", "n", "FALSE", "NO", "False", "No"})
    if (*value == off) return false;
  return true;
}

}  // namespace

Compositing choose_compositing(const GraphicsFacts& facts) {
  if (facts.usable_render_nodes == 0) return Compositing::Never;
  if (says_true(facts.libgl_always_software)) return Compositing::Never;
  if (facts.gallium_driver) {
    for (std::string_view software : {"llvmpipe", "softpipe", "swr", "lavapipe"})
      if (*facts.gallium_driver == software) return Compositing::Never;
  }
  return Compositing::WebKitDefault;
}

GraphicsFacts probe_graphics() {
  GraphicsFacts facts;
  std::error_code error;
  // With the error_code a missing directory gives an empty loop instead of an exception; the count
  // stays 0, which leads to Never.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("renderD") && ::access(entry.path().c_str(), R_OK | W_OK) == 0) ++facts.usable_render_nodes;
  }
  facts.libgl_always_software = environment("LIBGL_ALWAYS_SOFTWARE");
  facts.gallium_driver = environment("GALLIUM_DRIVER");
  return facts;
}

}  // namespace lumora::host
