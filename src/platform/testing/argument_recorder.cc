// Records the argument vector it received, as the C runtime parsed its command line, and
// exits with the code it is asked for. Both through the environment, so the arguments
// stay exactly what the caller passed:
//   LUMORA_RECORD_TO   file that receives one line per argument (argv[1..]), each UTF-8
//                      byte as two hex digits, so blanks, quotes and line feeds survive
//   LUMORA_EXIT_CODE   decimal exit code (default 0)
//   LUMORA_FAIL_FAST   when set, ends through platform::fail_fast with this diagnostic

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "platform/windows_support.h"

namespace {

std::wstring environment(const wchar_t* name) {
  DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  DWORD got = ::GetEnvironmentVariableW(name, value.data(), size);
  value.resize(got < size ? got : 0);
  return value;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using lumora::platform::windows::narrow;
  if (std::wstring message = environment(L"LUMORA_FAIL_FAST"); !message.empty())
    lumora::platform::fail_fast(narrow(message));

  if (std::wstring target = environment(L"LUMORA_RECORD_TO"); !target.empty()) {
    std::string lines;
    static const char* const kDigits = "0123456789abcdef";
    for (int i = 1; i < argc; ++i) {
      for (unsigned char c : narrow(argv[i])) {
        lines += kDigits[c >> 4];
        lines += kDigits[c & 15];
      }
      lines += '\n';
    }
    FILE* out = ::_wfopen(target.c_str(), L"wb");
    if (!out) return 250;
    std::fwrite(lines.data(), 1, lines.size(), out);
    std::fclose(out);
  }
  std::wstring code = environment(L"LUMORA_EXIT_CODE");
  return code.empty() ? 0 : static_cast<int>(std::wcstoul(code.c_str(), nullptr, 10));
}
