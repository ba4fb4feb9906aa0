// The store against processes that die mid-write and processes that start together.
// Children are forked from this (single-threaded) test process and use real files, a real
// SQLite index and the test protector; the keyring has its own tests.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "cache/store.h"
#include "cache/testing/crash_check.h"
#include "cache/testing/crash_values.h"
#include "cache/testing/test_support.h"

namespace lumora::cache {
namespace {

using testing::check_value;
using testing::CrashLedger;
using testing::key_name;
using testing::kill_count;
using testing::ScratchFolder;
using testing::test_options;

// Child: the writer's loop, reporting on `report_fd` until killed.
[[noreturn]] void writer_child(const std::filesystem::path& folder, int report_fd, std::uint64_t first_seq) {
  _exit(testing::write_until_killed(folder, first_seq, [report_fd](std::string_view line) {
    return ::write(report_fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }));
}

// The byte total the index keeps, and the sum of its rows, read as another program would
// before any store opens the file again (opening would recount a total that disagrees).
// Equal values when the index has no kept total yet (killed while first created).
std::pair<std::string, std::string> kept_and_summed_total(const std::filesystem::path& folder) {
  sqlite3* db = nullptr;
  std::pair<std::string, std::string> totals;
  sqlite3_open_v2((folder / "metadata.sqlite3").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 5000);
  auto one = [&](const char* sql) {
    std::string text = "none";
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return text;
  };
  totals.first = one("SELECT bytes FROM cache_totals WHERE namespace_hash = ''");
  totals.second = totals.first == "none" ? "none" : one("SELECT COALESCE(SUM(size), 0) FROM cache_entries");
  sqlite3_close(db);
  return totals;
}

TEST(CrashSafety, EntriesSurviveSigkillAtRandomMomentsWhole) {
  ScratchFolder folder;
  const int kills = kill_count(200);
  std::mt19937 random(12345);
  CrashLedger ledger;
  int unexpected_exits = 0, kills_while_writing = 0;

  for (int round = 0; round < kills; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const std::uint64_t first_seq = static_cast<std::uint64_t>(round + 1) * 10'000'000;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      writer_child(folder.path(), pipe_fds[1], first_seq);
    }
    ::close(pipe_fds[1]);
    // Most kills land while the child writes; every fourth may land while it opens the
    // store (creating the key and the index on the first round).
    std::string reports;
    if (round % 4 != 0) {
      while (reports.find("open\n") == std::string::npos) {
        pollfd readable{pipe_fds[0], POLLIN, 0};
        if (::poll(&readable, 1, 10000) <= 0) break;
        char buffer[256];
        ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        reports.append(buffer, static_cast<std::size_t>(n));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) ++unexpected_exits;

    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) reports.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    if (ledger.take_reports(reports)) ++kills_while_writing;

    // Rows and their kept total change in one transaction: a kill between any two
    // statements leaves them agreeing.
    auto [kept, summed] = kept_and_summed_total(folder.path());
    EXPECT_EQ(kept, summed) << "round " << round;

    auto store = open_store(folder.path(), test_options());
    ASSERT_TRUE(store) << "round " << round << ": " << store.error().describe();
    ledger.check(**store, round);
  }

  auto count_files = [&] {
    std::size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder.path() / "payloads"))
      if (e.is_regular_file()) ++files;
    return files;
  };
  std::size_t leftovers = count_files();
  // With no writer left, a sweep without an age limit must take exactly the leftovers.
  auto store = open_store(folder.path(), test_options());
  ASSERT_TRUE(store);
  auto swept = (*store)->sweep_orphans(std::chrono::seconds(0));
  ASSERT_TRUE(swept);
  const auto& last_committed = ledger.last_committed();
  EXPECT_EQ(count_files(), last_committed.size());
  for (const auto& [key, seq] : last_committed) {
    auto got = (*store)->get_entry("crash", key_name(key));
    ASSERT_TRUE(got && *got) << "key " << key << " lost by the sweep";
    EXPECT_TRUE(check_value(key, std::string((*got)->begin(), (*got)->end())));
  }
  std::printf("crash safety: kills=%d (%d while writing, the rest while opening) bad_reads=%d lost_updates=%d "
              "unexpected_exits=%d leftover_files=%zu swept=%llu (incl. key temporaries)\n",
              kills, kills_while_writing, ledger.bad_reads(), ledger.lost_updates(), unexpected_exits,
              leftovers - last_committed.size(), static_cast<unsigned long long>(swept->removed));
  ::testing::Test::RecordProperty("kills", kills);
  ::testing::Test::RecordProperty("bad_reads", ledger.bad_reads());
  EXPECT_EQ(ledger.bad_reads(), 0);
  EXPECT_EQ(ledger.lost_updates(), 0);
  EXPECT_EQ(unexpected_exits, 0);
}

TEST(TwoProcesses, StartingTogetherOnAFreshFolderShareOneKey) {
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchFolder folder;
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
      children[i] = ::fork();
      ASSERT_GE(children[i], 0);
      if (children[i] == 0) {
        ::close(go[1]);
        char c;
        if (::read(go[0], &c, 1) != 0) _exit(6);  // released together when the pipe closes
        auto store = open_store(folder.path(), test_options());
        if (!store) {
          std::fprintf(stderr, "child %d: %s\n", i, store.error().describe().c_str());
          _exit(3);
        }
        std::string mine = "written by " + std::to_string(i);
        if (!(*store)->put_json_entry("shared", "from-" + std::to_string(i), "\"" + mine + "\"", 600)) _exit(4);
        std::string theirs = "\"written by " + std::to_string(1 - i) + "\"";
        for (int attempt = 0; attempt < 500; ++attempt) {
          auto got = (*store)->get_entry("shared", "from-" + std::to_string(1 - i));
          if (!got) _exit(5);
          if (*got) _exit(std::string((*got)->begin(), (*got)->end()) == theirs ? 0 : 7);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        _exit(8);
      }
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    std::vector<std::string> key_files;
    for (const auto& e : std::filesystem::directory_iterator(folder.path()))
      if (e.path().filename().string().starts_with("master.")) key_files.push_back(e.path().filename());
    EXPECT_EQ(key_files, std::vector<std::string>{"master.key"});
    auto store = open_store(folder.path(), test_options());
    ASSERT_TRUE(store);
    EXPECT_TRUE((*store)->get_entry("shared", "from-0").value());
    EXPECT_TRUE((*store)->get_entry("shared", "from-1").value());
  }
}

}  // namespace
}  // namespace lumora::cache
