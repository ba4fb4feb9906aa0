// Starting a program with an argument vector and waiting for its exit code. Windows
// passes one command line, not a vector: each argument is quoted so that the C runtime's
// parser (CommandLineToArgvW rules) hands the child exactly the strings given here.

#include <windows.h>

#include "platform/platform.h"
#include "platform/windows_support.h"

namespace lumora::platform {
namespace {

void append_quoted(std::wstring& line, std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == argument.size()) {
      // Before the closing quote every backslash is doubled, so none escapes it.
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
      line += L'"';
    } else {
      line.append(backslashes, L'\\');
      line += argument[i];
    }
  }
  line += L'"';
}

std::wstring windows_command_line(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  // The program name is parsed without escapes (up to the next quote); a Windows path
  // cannot hold a quote, so plain quoting is exact.
  std::wstring line = L"\"" + program.native() + L"\"";
  for (const auto& argument : arguments) {
    line += L' ';
    append_quoted(line, windows::widen(argument));
  }
  return line;
}

}  // namespace

std::expected<int, OsError> run_process(const std::filesystem::path& program,
                                        const std::vector<std::string>& arguments) {
  const std::string name = windows::narrow(program.native());
  std::wstring line = windows_command_line(program, arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The program is named explicitly: no search path, and the command line only carries
  // the arguments.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
    return std::unexpected(windows::last_error("start " + name));
  windows::Handle process_handle(process.hProcess);
  windows::Handle thread_handle(process.hThread);
  if (::WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0)
    return std::unexpected(windows::last_error("wait for " + name));
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.hProcess, &code))
    return std::unexpected(windows::last_error("exit code of " + name));
  return static_cast<int>(code);
}

}  // namespace lumora::platform
