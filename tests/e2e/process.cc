/*
 * Starts, watches and ends the programs a test runs, using fork, process groups and /proc. start()
 * sets up streams and argument arrays, forks, and hands back a ChildProcess that owns the new
 * process number. poll() notes how the process ended without reaping it, wait_for() repeats poll()
 * until a deadline, and stop() signals the group and then reaps. The destructor and move
 * assignment go through stop(), so a held child is not dropped while running. Apart from these
 * objects, end_orphans() scans /proc for direct children of this process, and finds orphaned
 * descendants only if become_subreaper() was called before.
 */
#include "tests/e2e/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace lumora::e2e {
namespace {

int open_or_null(const std::filesystem::path& path, int flags) {
  return ::open(path.empty() ? "/dev/null" : path.c_str(), flags | O_CLOEXEC, 0644);
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return "exit status " + std::to_string(code);
  return std::string("signal ") + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

// The search uses this process's PATH, not the environment meant for the child. An empty PATH
// entry means the current folder: with "/a::/b", the name "x" is tried as /a/x, ./x and /b/x.
std::optional<std::filesystem::path> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<ChildProcess> ChildProcess::start(const SpawnOptions& options, std::string* error) {
  auto program = find_program(options.argv.at(0));
  if (!program) {
    *error = "program not found: " + options.argv[0];
    return std::nullopt;
  }
  // Append mode lets both streams name the same file without overwriting each other, and keeps
  // what earlier children logged there.
  int out = open_or_null(options.stdout_file, O_WRONLY | O_CREAT | O_APPEND);
  int err = open_or_null(options.stderr_file, O_WRONLY | O_CREAT | O_APPEND);
  int input[2] = {-1, -1};
  // The pipe is made only if both files opened; otherwise its ends stay -1 and the clean-up below
  // skips them. Close-on-exec matters for the write end: a child holding a copy of it would never
  // see the end of its own input.
  if (out < 0 || err < 0 || ::pipe2(input, O_CLOEXEC) != 0) {
    *error = std::string("cannot prepare the standard streams: ") + std::strerror(errno);
    for (int fd : {out, err, input[0], input[1]})
      if (fd >= 0) ::close(fd);
    return std::nullopt;
  }

  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<char*> argv, envp;
  // These pointers refer to the strings in `options`, which must stay unchanged until the fork has
  // copied them.
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (const auto& var : options.env) envp.push_back(const_cast<char*>(var.c_str()));
  envp.push_back(nullptr);
  std::string path = program->string();
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent number reveals that, and the child leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    // A blocked-signal mask survives fork and exec, so one inherited from the test could hold back
    // the SIGTERM that stop() sends.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(input[0], 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (options.pass_fd >= 0) ::dup2(options.pass_fd, 3);  // dup2 clears close-on-exec
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(out);
  ::close(err);
  if (pid < 0) {
    ::close(input[1]);
    *error = std::string("fork failed: ") + std::strerror(errno);
    return std::nullopt;
  }
  ::setpgid(pid, pid);  // also here, so the group exists before we ever signal it
  if (options.stdin_text) {
    const std::string& text = *options.stdin_text;
    std::size_t written = 0;
    while (written < text.size()) {
      ssize_t n = ::write(input[1], text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  ::close(input[1]);
  return ChildProcess(pid, std::filesystem::path(options.argv[0]).filename().string());
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      name_(std::move(other.name_)),
      status_(other.status_),
      reaped_(other.reaped_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first, since overwriting its number would leave it running
    // with no owner.
    if (pid_ > 0) stop();
    pid_ = std::exchange(other.pid_, -1);
    name_ = std::move(other.name_);
    status_ = other.status_;
    reaped_ = other.reaped_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop();
}

std::optional<ExitStatus> ChildProcess::poll() {
  if (status_ || pid_ <= 0) return status_;
  // Seen, not reaped: the zombie keeps the number (and the group's) ours until stop(), so
  // signalling the group can never reach a process that was given the number since.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    // With WNOHANG, waitid also returns 0 when nothing has ended; si_pid then remains 0, and
    // status_ stays empty.
    if (info.si_pid == pid_)
      status_ = info.si_code == CLD_EXITED ? ExitStatus{true, info.si_status, 0} : ExitStatus{false, 0, info.si_status};
  } else if (errno == ECHILD) {
    // Already reaped elsewhere (end_orphans): it is gone, how it ended is no longer known.
    status_ = ExitStatus{false, 0, SIGKILL};
    reaped_ = true;
  }
  return status_;
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The status is asked for before the clock, so a zero timeout still checks once.
  while (!poll()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

ExitStatus ChildProcess::stop(std::chrono::milliseconds grace) {
  // After a move pid_ is -1, and negating it below would address process 1. Once reaped, the kept
  // status is returned and nothing is signalled.
  if (pid_ <= 0 || reaped_) return status_.value_or(ExitStatus{});
  // The group may outlive its leader (helper processes), so it is signalled either way.
  ::kill(-pid_, SIGTERM);
  if (!wait_for(grace)) {
    ::kill(-pid_, SIGKILL);
    wait_for(std::chrono::seconds(10));
  }
  ::kill(-pid_, SIGKILL);
  // Only now is the number given back; a leader that would not end stays unreaped, and so ours.
  if (status_ && !reaped_) {
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  return status_.value_or(ExitStatus{false, 0, SIGKILL});
}

void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::vector<std::string> end_orphans() {
  std::vector<std::string> ended;
  pid_t self = ::getpid();
  // Killing a child can hand its own children to this process, so the scan is repeated: in a chain
  // of three, each round uncovers the next.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::pair<pid_t, std::string>> children;
    if (DIR* proc = ::opendir("/proc")) {
      while (dirent* entry = ::readdir(proc)) {
        pid_t pid = std::atoi(entry->d_name);
        // Entries that are not process numbers, such as "self", convert to 0.
        if (pid <= 0) continue;
        std::ifstream status("/proc/" + std::string(entry->d_name) + "/status");
        std::string line, name;
        pid_t parent = 0;
        while (std::getline(status, line)) {
          if (line.starts_with("Name:")) name = line.substr(5);
          if (line.starts_with("PPid:")) parent = std::atoi(line.c_str() + 5);
        }
        if (parent == self) children.emplace_back(pid, name);
      }
      ::closedir(proc);
    }
    if (children.empty()) break;
    for (auto& [pid, name] : children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      // The name still carries the tab that follows "Name:", which separates it from the number.
      ended.push_back(std::to_string(pid) + name);
    }
  }
  return ended;
}

std::vector<std::string> sanitizer_env() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  return env;
}

}  // namespace lumora::e2e
