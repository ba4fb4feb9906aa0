#pragma once
// A private desktop session for tests that need a real keyring: its own D-Bus session
// bus (no service activation, so nothing else starts behind the test's back) and, when
// asked, a gnome-keyring-daemon whose login keyring is created and unlocked with a
// password piped to it. HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR point into a scratch
// folder, so the user's own keyring is never touched. Everything stops and is removed
// when the object goes.
//
// Programs run in the session through run(); the test process itself never connects to
// the bus, so one test can start several sessions one after another.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lumora::cache::testing {

struct ProgramResult {
  int exit_code = -1;  // 128 + signal when a signal ended it
  std::string output;  // standard output and standard error together
};

class PrivateSession {
 public:
  struct Options {
    bool keyring = true;  // false: a bus with no Secret Service on it
  };
  explicit PrivateSession(Options options);
  PrivateSession() : PrivateSession(Options{}) {}
  ~PrivateSession();
  PrivateSession(const PrivateSession&) = delete;
  PrivateSession& operator=(const PrivateSession&) = delete;

  // Empty when the session is up; otherwise why it is not.
  const std::string& failure() const { return failure_; }
  const std::filesystem::path& root() const { return root_; }
  std::string bus_address() const { return "unix:path=" + (root_ / "bus").string(); }

  // The environment a program in this session gets: this process's, with the session's
  // bus, home and data folders in place of the real ones (`extra` entries win).
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

  // Runs `argv` (argv[0] found on PATH) in the session and waits for it.
  ProgramResult run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) const;
  // Starts `argv` in the session without waiting; wait() collects it.
  pid_t start(const std::vector<std::string>& argv, int output_fd, const std::vector<std::string>& extra_env = {}) const;

 private:
  bool wait_for_name(const std::string& name);

  std::filesystem::path root_;
  std::string failure_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

// Waits for a child started with PrivateSession::start; its exit code or 128 + signal.
int wait_for(pid_t child);

}  // namespace lumora::cache::testing
