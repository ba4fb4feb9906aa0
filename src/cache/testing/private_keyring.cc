/*
 * Builds a throwaway session by starting a message bus, and optionally a keyring daemon, as child
 * processes rooted in a fresh temporary folder. The constructor works in a fixed order (folders,
 * bus configuration, bus, keyring), because each step relies on the one before, and it returns at
 * the first failed step with the reason in failure_. Daemons, test programs and the constructor's
 * own readiness probes all get their variables from environment() and are launched through
 * spawn(). The destructor stops whatever was started and then deletes the folder.
 */
#include "cache/testing/private_keyring.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

extern char** environ;

namespace lumora::cache::testing {
namespace {

// No <servicedir>: a name nobody owns stays unowned instead of being activated.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Returns the child's pid, or -1 when it could not be started. A negative descriptor connects that
// stream to /dev/null, so the child neither reads the test's input nor mixes its output into the
// test's.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd,
            int output_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The callers' pipes are close-on-exec; dup2 clears that flag on the copy, so the child keeps
  // the pipe only as a standard stream.
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // These arrays borrow the strings of argv and env, which must stay unchanged until the spawn
  // call returns; both need a closing null pointer.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Sends SIGTERM, polls for up to 100 x 20 ms (about two seconds), then falls back to SIGKILL. The
// child is reaped on either path, and pid becomes -1 so a repeated call does nothing.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

int wait_for(pid_t child) {
  int status = 0;
  // A signal handler can interrupt the wait while the child still runs, so EINTR means try again.
  // A child killed by SIGKILL (9) gives 137.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

PrivateSession::PrivateSession(Options options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumora-session-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards. root_ is set
  // only on success; while it is empty the destructor removes nothing.
  if (!::mkdtemp(pattern.data())) {
    failure_ = "cannot create a scratch folder";
    return;
  }
  root_ = pattern;
  for (const char* sub : {"home", "data", "runtime"}) std::filesystem::create_directories(root_ / sub);
  std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);

  std::string config = kBusConfig;
  // 8 is the length of "@SOCKET@". The path put there must stay the one bus_address() returns, or
  // programs would look for the bus elsewhere.
  config.replace(config.find("@SOCKET@"), 8, (root_ / "bus").string());
  // The temporary stream closes at the end of this statement, so the configuration is flushed
  // before the daemon reads it.
  std::ofstream(root_ / "bus.conf") << config;
  // Without --nofork the daemon would move to another process, and bus_pid_ would no longer be the
  // one to stop.
  bus_pid_ = spawn({"dbus-daemon", "--config-file=" + (root_ / "bus.conf").string(), "--nofork", "--nopidfile"},
                   environment(), -1, -1);
  if (bus_pid_ < 0) {
    failure_ = "dbus-daemon cannot be started";
    return;
  }
  // Waits up to five seconds for the socket to appear. Running out of time is not reported here;
  // the name query below then decides.
  for (int i = 0; i < 250 && !std::filesystem::exists(root_ / "bus"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!wait_for_name("org.freedesktop.DBus")) {
    failure_ = "the private session bus did not come up";
    return;
  }
  if (!options.keyring) return;

  int password[2];
  // Close-on-exec keeps the write end out of the daemon, which would otherwise hold its own input
  // open and never see the end of the password.
  if (::pipe2(password, O_CLOEXEC) != 0) {
    failure_ = "pipe";
    return;
  }
  keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       environment(), password[0], -1);
  ::close(password[0]);
  // Any non-empty password: it creates and unlocks the login keyring without a prompt.
  (void)!::write(password[1], "lumora-test", 11);
  ::close(password[1]);
  if (keyring_pid_ < 0 || !wait_for_name("org.freedesktop.secrets")) failure_ = "gnome-keyring-daemon did not come up";
}

// The keyring daemon is a client of the bus, so it goes first. Both are gone before the folder is
// deleted, and deletion errors are dropped because a destructor has no way to report them.
PrivateSession::~PrivateSession() {
  stop(keyring_pid_);
  stop(bus_pid_);
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

// The map keeps one value per name, so later assignments replace inherited ones. Entries split at
// the first '=': "A=b=c" sets A to "b=c".
std::vector<std::string> PrivateSession::environment(const std::vector<std::string>& extra) const {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars["DBUS_SESSION_BUS_ADDRESS"] = bus_address();
  vars["HOME"] = (root_ / "home").string();
  vars["XDG_DATA_HOME"] = (root_ / "data").string();
  vars["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
  vars.erase("DISPLAY");  // no prompt window can appear, so nothing waits for a person
  vars.erase("WAYLAND_DISPLAY");
  for (const auto& entry : extra) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) vars.erase(entry);  // "NAME" alone removes it
    else vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The child gets a copy of output_fd, so the caller still has to close its own; -1 discards the
// output.
pid_t PrivateSession::start(const std::vector<std::string>& argv, int output_fd,
                            const std::vector<std::string>& extra_env) const {
  return spawn(argv, environment(extra_env), -1, output_fd);
}

// Drains the output before reaping, since a child that fills the pipe would block and never exit.
// The parent's write end must be closed first or the read would never reach end of file. If the
// program cannot start, exit_code stays -1.
ProgramResult PrivateSession::run(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& extra_env) const {
  ProgramResult result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  pid_t child = start(argv, out[1], extra_env);
  ::close(out[1]);
  if (child < 0) {
    ::close(out[0]);
    result.output = "cannot start " + argv[0];
    return result;
  }
  // A program that waits for a person (a keyring prompt) must not hang the test run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[4096];
  for (;;) {
    // Recomputed each round, so the 60 seconds cover the whole run rather than each read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0) {
      ::kill(child, SIGKILL);
      result.output += "\n[timed out]";
      break;
    }
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  result.exit_code = wait_for(child);
  return result;
}

// Asks the bus up to 200 times with 50 ms pauses, so a missing name costs at least ten seconds.
// Failed queries count as "not yet", which covers a bus that is not answering so far.
bool PrivateSession::wait_for_name(const std::string& name) {
  for (int i = 0; i < 200; ++i) {
    ProgramResult r = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name});
    if (r.exit_code == 0 && r.output.find("boolean true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace lumora::cache::testing
