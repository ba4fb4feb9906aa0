#include "tests/e2e/xdo.h"

#include <fstream>
#include <iterator>

namespace lumora::e2e {

namespace {

std::optional<std::string> run_tool(const std::string& display, const std::filesystem::path& scratch,
                                    std::vector<std::string> argv) {
  const auto output = scratch / (argv.front() + ".out");
  std::string error;
  auto child = ChildProcess::start({.argv = argv,
                                    .env = {"DISPLAY=" + display, "PATH=/usr/bin:/bin"},
                                    .stdout_file = output,
                                    .stderr_file = scratch / (argv.front() + ".err")},
                                   &error);
  if (!child) return std::nullopt;
  auto status = child->wait_for(10s);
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

}  // namespace lumora::e2e
