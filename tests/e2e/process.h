#pragma once
// Child processes of an end-to-end test. Each runs in its own process group so that ending
// it also ends whatever it started (WebKit's helper processes), and dies with the test
// process if that is killed (a time-out of the test runner), so no run leaves anything behind.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumora::e2e {

struct ExitStatus {
  bool exited = false;  // true: ended with `code`; false: ended by `signal`
  int code = 0;
  int signal = 0;
  std::string describe() const;
};

struct SpawnOptions {
  std::vector<std::string> argv{};  // argv[0]: a program name found on PATH, or a path
  std::vector<std::string> env{};   // the whole environment, "NAME=value"
  std::filesystem::path stdout_file{};  // empty: /dev/null
  std::filesystem::path stderr_file{};  // empty: /dev/null
  std::optional<std::string> stdin_text{};  // written, then the pipe is closed
  int pass_fd = -1;  // handed to the child as descriptor 3 (e.g. Xvfb's -displayfd)
};

class ChildProcess {
 public:
  // Starts the program; the error text says what could not be started.
  static std::optional<ChildProcess> start(const SpawnOptions& options, std::string* error);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // stops it if still running

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }

  // The status once it has ended; nullopt while it runs.
  std::optional<ExitStatus> poll();
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);

  // SIGTERM to its process group, then SIGKILL after `grace`; reaps it (an ended child is
  // not reaped before, so its number cannot be given to another process meanwhile).
  // Returns how the process itself ended.
  ExitStatus stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  ChildProcess(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  pid_t pid_ = -1;
  std::string name_;
  std::optional<ExitStatus> status_;
  bool reaped_ = false;  // the number is no longer ours: nothing may be signalled by it
};

// The program's full path, searched on PATH when it has no slash; nullopt when missing.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Makes this process the reaper of orphaned descendants, so end_orphans() can find them.
void become_subreaper();
// Ends and reaps every remaining child of this process (orphans a test's processes left);
// returns a description of each one it had to end.
std::vector<std::string> end_orphans();

// This process's sanitizer options ("ASAN_OPTIONS=..." and the like), for a child built with
// the same sanitizers: without them it reports what the suppression files leave out (the
// toolkit's own leaks at exit) and ends with another status.
std::vector<std::string> sanitizer_env();

}  // namespace lumora::e2e
