#pragma once
// A person's hands on the test display: xdotool runs against the session's X server.

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/desktop_session.h"

namespace lumora::e2e {

// Runs `argv` (a program on /usr/bin or /bin, then its arguments) on the session's display;
// its standard output, or nullopt when it failed or did not end within ten seconds.
std::optional<std::string> run_on_display(DesktopSession& session, std::vector<std::string> argv);

// Runs `xdotool args...` on the session's display; its standard output, or nullopt when it
// failed or did not end within ten seconds.
std::optional<std::string> xdotool(DesktopSession& session, std::vector<std::string> args);
// The same on any display; `scratch` is a folder for its output.
std::optional<std::string> xdotool(const std::string& display, const std::filesystem::path& scratch,
                                   std::vector<std::string> args);

// The X ids of the visible windows whose title is exactly `title`.
std::vector<std::string> windows_titled(DesktopSession& session, const std::string& title);
std::vector<std::string> windows_titled(const std::string& display, const std::filesystem::path& scratch,
                                        const std::string& title);

struct Point {
  int x, y;
};

// The centre of the window with X id `id`, in root coordinates.
std::optional<Point> centre_of(DesktopSession& session, const std::string& id);

// Drags `paths` with the mouse from a file manager's window (the drag source, its output
// in <artifacts>/<name>.out) onto `target`, and waits until the drag ended.
::testing::AssertionResult drag_files(DesktopSession& session, const std::vector<std::filesystem::path>& paths,
                                      Point target, const std::string& name);

// Answers Lumora's open-file dialog ("Select files to upload") with one path, typed as a
// person would.
::testing::AssertionResult pick_in_dialog(DesktopSession& session, const std::filesystem::path& file);

}  // namespace lumora::e2e
