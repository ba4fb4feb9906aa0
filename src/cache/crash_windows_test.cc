// The store against processes ended mid-write on Windows: TerminateProcess, the nearest to a
// power cut a test can make, lands at random moments in a writer process (cache_crash_writer)
// that uses real files, a real SQLite index and the test protector. After every kill the
// entries must be whole values of their own key, never older than the last reported write.
// Wine ends a process as Windows does (no handlers run), but its writes sit in the Linux
// page cache, so this checks what a killed process leaves, not what a power cut leaves.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "cache/testing/crash_check.h"
#include "cache/testing/crash_values.h"
#include "platform/platform.h"

namespace lumora::cache {
namespace {

using namespace testing;

// Process starts are slow under Wine: fewer kills than on Linux by default.
constexpr int kDefaultKills = 40;

struct Writer {
  PROCESS_INFORMATION process{};
  HANDLE output = nullptr;  // our end of the child's standard output

  bool start(const std::filesystem::path& folder, std::uint64_t first_seq) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE child_end = nullptr;
    if (!::CreatePipe(&output, &child_end, &inherit, 0)) return false;
    ::SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = L"\"" + (platform::executable_folder().value() / "cache_crash_writer.exe").native() +
                        L"\" \"" + folder.native() + L"\" " + std::to_wstring(first_seq);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = child_end;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = nullptr;
    bool started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                    &process);
    ::CloseHandle(child_end);  // the pipe ends once the child is gone
    return started;
  }
  // Reads until `until` appears or the pipe ends.
  void read_into(std::string& reports, std::string_view until = {}) {
    char buffer[4096];
    DWORD got = 0;
    while ((until.empty() || reports.find(until) == std::string::npos) &&
           ::ReadFile(output, buffer, sizeof buffer, &got, nullptr) && got > 0)
      reports.append(buffer, got);
  }
  ~Writer() {
    if (output) ::CloseHandle(output);
    if (process.hProcess) ::CloseHandle(process.hProcess);
    if (process.hThread) ::CloseHandle(process.hThread);
  }
};

TEST(CrashSafety, EntriesSurviveTerminateProcessAtRandomMomentsWhole) {
  ScratchFolder folder;
  const int kills = kill_count(kDefaultKills);
  constexpr UINT kKilled = 99;
  std::mt19937 random(12345);
  CrashLedger ledger;
  int unexpected_exits = 0;

  for (int round = 0; round < kills; ++round) {
    Writer writer;
    ASSERT_TRUE(writer.start(folder.path(), static_cast<std::uint64_t>(round + 1) * 10'000'000));
    // Most kills land while the writer writes; every fourth may land while it opens the
    // store (creating the key and the index on the first round).
    std::string reports;
    if (round % 4 != 0) writer.read_into(reports, "open\n");
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::TerminateProcess(writer.process.hProcess, kKilled);
    ::WaitForSingleObject(writer.process.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(writer.process.hProcess, &code);
    if (code != kKilled) ++unexpected_exits;
    writer.read_into(reports);
    ledger.take_reports(reports);

    auto store = open_store(folder.path(), test_options());
    ASSERT_TRUE(store) << "round " << round << ": " << store.error().describe();
    ledger.check(**store, round);
  }
  EXPECT_EQ(ledger.bad_reads(), 0);
  EXPECT_EQ(ledger.lost_updates(), 0);
  EXPECT_EQ(unexpected_exits, 0);
  // At least one round must have committed something, or nothing was tested.
  EXPECT_FALSE(ledger.last_committed().empty());
}

}  // namespace
}  // namespace lumora::cache
