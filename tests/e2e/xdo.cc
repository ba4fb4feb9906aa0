/*
 * Works the test display by starting small programs on it and reading what they print. One-shot
 * commands pass through run_tool, which gives the child its own environment, waits for it and
 * returns its output or nullopt; the overloads that take a session fill in its display and its
 * artifacts folder. Window searches and geometry are parsed from that text, and the drag and the
 * dialog helper combine them into longer gestures. Output files are named after the program, so
 * commands that share a folder must run one after another.
 */
#include "tests/e2e/xdo.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

namespace lumora::e2e {

namespace {

// A file that does not exist yet reads as empty text, so drag_files can poll it from the moment
// the child starts.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<std::string> run_tool(const std::string& display, const std::filesystem::path& scratch,
                                    std::vector<std::string> argv) {
  // The program name becomes part of a file name, as in "xdotool.out", so argv must not be empty
  // and should start with a plain name, not a path.
  const auto output = scratch / (argv.front() + ".out");
  // The child appends to the file: without this, a call would answer with every earlier
  // call's output too.
  std::error_code ignored;
  std::filesystem::remove(output, ignored);
  std::string error;
  auto child = ChildProcess::start({.argv = argv,
                                    .env = {"DISPLAY=" + display, "PATH=/usr/bin:/bin"},
                                    .stdout_file = output,
                                    .stderr_file = scratch / (argv.front() + ".err")},
                                   &error);
  if (!child) return std::nullopt;
  auto status = child->wait_for(10s);
  // A timeout, an end other than by exit and a nonzero status all become nullopt; the tool's own
  // words stay in its .err file.
  if (!status || !status->exited || status->code != 0) return std::nullopt;
  std::ifstream in(output);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<std::string> run_on_display(DesktopSession& session, std::vector<std::string> argv) {
  return run_tool(session.display(), session.artifacts(), std::move(argv));
}

std::optional<std::string> xdotool(const std::string& display, const std::filesystem::path& scratch,
                                   std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return run_tool(display, scratch, std::move(args));
}

std::optional<std::string> xdotool(DesktopSession& session, std::vector<std::string> args) {
  return xdotool(session.display(), session.artifacts(), std::move(args));
}

std::vector<std::string> windows_titled(const std::string& display, const std::filesystem::path& scratch,
                                        const std::string& title) {
  // xdotool matches a regular expression; the titles the tests look for are plain words.
  auto found = xdotool(display, scratch, {"search", "--onlyvisible", "--name", "^" + title + "$"});
  std::vector<std::string> ids;
  std::size_t start = 0;
  // A failed search skips the loop and gives an empty list, the same as no window. Otherwise
  // "12\n34\n" gives "12" and "34"; a last line without a newline ends at the end of the text, and
  // empty lines are dropped.
  while (found && start < found->size()) {
    auto end = found->find('\n', start);
    if (end == std::string::npos) end = found->size();
    if (end > start) ids.push_back(found->substr(start, end - start));
    start = end + 1;
  }
  return ids;
}

std::vector<std::string> windows_titled(DesktopSession& session, const std::string& title) {
  return windows_titled(session.display(), session.artifacts(), title);
}

// From "X=..", "Y=..", "WIDTH=..", "HEIGHT=.." of xdotool getwindowgeometry --shell.
std::optional<Point> centre_of(DesktopSession& session, const std::string& id) {
  auto shell = xdotool(session, {"getwindowgeometry", "--shell", id});
  if (!shell) return std::nullopt;
  std::map<std::string, int> values;
  std::smatch match;
  std::regex line("([A-Z]+)=(-?[0-9]+)");
  // Each search resumes behind the previous match, so the order of the lines does not matter.
  // Names that are not needed land in the map too and are ignored.
  for (auto it = shell->cbegin(); std::regex_search(it, shell->cend(), match, line); it = match.suffix().first)
    values[match[1]] = std::stoi(match[2]);
  if (!values.contains("WIDTH")) return std::nullopt;
  // With X=100 and WIDTH=301 the centre is at 100 + 150 = 250; the halves are rounded down.
  return Point{values["X"] + values["WIDTH"] / 2, values["Y"] + values["HEIGHT"] / 2};
}

::testing::AssertionResult drag_files(DesktopSession& session, const std::vector<std::filesystem::path>& paths,
                                      Point target, const std::string& name) {
  // The window of the previous drag must be gone, or its id could be taken for the new one.
  if (!wait_until([&] { return windows_titled(session, "Lumora drag source").empty(); }, 10s))
    return ::testing::AssertionFailure() << "an earlier drag source stayed on the display";
  std::vector<std::string> argv = {LUMORA_E2E_DRAG_SOURCE};
  for (const auto& path : paths) argv.push_back(path.string());
  const std::filesystem::path ready = session.artifacts() / (name + ".out");
  std::vector<std::string> env = {"DISPLAY=" + session.display(), "PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1",
                                  "GDK_BACKEND=x11", "HOME=" + session.artifacts().string()};
  std::ranges::move(sanitizer_env(), std::back_inserter(env));
  std::string error;
  // Started directly and not through run_tool, because the source has to stay alive while the
  // mouse moves and is waited for at the end.
  auto source = ChildProcess::start({.argv = argv,
                                     .env = std::move(env),
                                     .stdout_file = ready,
                                     .stderr_file = session.artifacts() / (name + ".err")},
                                    &error);
  if (!source) return ::testing::AssertionFailure() << "cannot start the drag source: " << error;
  std::optional<Point> from;
  if (!wait_until(
          [&] {
            if (read_text(ready).find("ready") == std::string::npos) return false;
            // The word "ready" alone is not enough: the window must also be visible and have a
            // geometry. The assignment in the condition leaves `from` filled whenever the wait
            // succeeds.
            for (const auto& id : windows_titled(session, "Lumora drag source"))
              if ((from = centre_of(session, id))) return true;
            return false;
          },
          15s))
    return ::testing::AssertionFailure() << "the drag source did not show its window";

  auto move = [&](int x, int y) {
    return xdotool(session, {"mousemove", std::to_string(x), std::to_string(y)}).has_value();
  };
  // From here `moved` carries the first failure along: the loops stop at once and the check before
  // the release reports it.
  bool moved = move(from->x, from->y) && xdotool(session, {"mousedown", "1"});
  // Past the drag threshold first, then across in steps that leave time for the drop
  // target's answers, as a hand does.
  for (int step = 1; moved && step <= 3; ++step) moved = move(from->x + step * 8, from->y + step * 8);
  constexpr int kSteps = 20;
  for (int step = 1; moved && step <= kSteps; ++step) {
    // Multiplying before dividing keeps the integer steps even: from 100 to 300, step 1 gives 110
    // and step 20 exactly 300. Dividing step by kSteps first would give 0 until the last step.
    moved = move(from->x + (target.x - from->x) * step / kSteps, from->y + (target.y - from->y) * step / kSteps);
    std::this_thread::sleep_for(40ms);
  }
  // A few slow moves over the target give it fresh motion to answer before the release. The drop
  // therefore lands 3 pixels to the right of target.x.
  for (int wiggle = 1; moved && wiggle <= 3; ++wiggle) {
    moved = move(target.x + wiggle, target.y);
    std::this_thread::sleep_for(100ms);
  }
  if (!moved || !xdotool(session, {"mouseup", "1"})) return ::testing::AssertionFailure() << "xdotool failed";
  // The source says how the drag ended by its exit status; a sanitizer's report in it ends
  // it with another status.
  auto ended = source->wait_for(15s);
  if (!ended) return ::testing::AssertionFailure() << "the drag never ended at the source";
  if (!ended->exited || ended->code != 0)
    return ::testing::AssertionFailure() << "the drag source ended with " << ended->describe() << " (" << name << ".err)";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult pick_in_dialog(DesktopSession& session, const std::filesystem::path& file) {
  // The dialog of the previous pick may still be on its way out, and helper windows can carry
  // the same title: search until one of them activates.
  bool active = wait_until(
      [&] {
        for (const auto& id : windows_titled(session, "Select files to upload"))
          if (xdotool(session, {"windowactivate", "--sync", id})) return true;
        return false;
      },
      30s);
  if (!active) return ::testing::AssertionFailure() << "the open-file dialog did not appear";
  // Ctrl+L opens the dialog's field for a typed path, so the file need not be found in the list.
  if (!xdotool(session, {"key", "--clearmodifiers", "ctrl+l"}) ||
      !xdotool(session, {"type", "--delay", "15", file.string()}))
    return ::testing::AssertionFailure() << "xdotool could not type into the dialog";
  // Gives the dialog time to take in the last characters before Return confirms them.
  std::this_thread::sleep_for(300ms);
  if (!xdotool(session, {"key", "Return"})) return ::testing::AssertionFailure() << "no Return";
  // Success means that the keys were sent, not that the dialog accepted the file; the caller has
  // to check the result.
  return ::testing::AssertionSuccess();
}

}  // namespace lumora::e2e
