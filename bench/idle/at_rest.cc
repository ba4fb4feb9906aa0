/*
 * Starts a program in the desktop session, waits until it has settled, and reads its resource use
 * from /proc. rest_programs builds the command lines, start_showing_app launches one and polls the
 * service's request counter and the program's processor time, and end_program kills what was
 * started. Both the measuring and the killing find their processes through program_processes,
 * which follows parent links down from the root pid. The service's own counters come over HTTPS as
 * JSON reports.
 */
#include "bench/idle/at_rest.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace lumora::bench {
namespace {

// Returns the number after the first "name:", or 0 when the field is absent. With "Pss:   120 kB"
// and the name "Pss", atol starts after the colon, skips the blanks and stops at the unit, giving
// 120. The colon keeps longer names such as "Pss_Dirty" from matching.
long field_of(const std::string& status, const std::string& name) {
  auto at = status.find(name + ":");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + name.size() + 1);
}

// One of the service's test reports (GET `path`), or nullopt when it does not answer.
std::optional<Json> service_report(const std::string& path) {
  httplib::SSLClient client("127.0.0.1", config::kServicePort);
  client.enable_server_certificate_verification(false);
  client.set_connection_timeout(2s);
  auto answer = client.Get(path);
  if (!answer || answer->status != 200) return std::nullopt;
  auto report = parse_json(answer->body);
  if (!report) return std::nullopt;
  return std::move(*report);
}

}  // namespace

// A report without the key gives 0, meaning not requested yet, while no usable report gives -1.
long served(const std::string& key) {
  auto stats = service_report("/test/stats");
  if (!stats) return -1;
  if (!stats->contains("requests") || !(*stats)["requests"].contains(key)) return 0;
  return (*stats)["requests"][key].get<long>();
}

// Unlike in served, a missing field here means the count is unknown, so it gives -1 and not 0.
long manifests_not_modified() {
  auto report = service_report("/test/update");
  if (!report || !report->contains("not_modified")) return -1;
  return (*report)["not_modified"].get<long>();
}

// Reads the parent of each process once, then collects the descendants from that snapshot. The
// root is in the result even if it has already ended.
std::vector<pid_t> program_processes(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(entry.path() / "stat");
    // The process name stands in parentheses and may itself hold spaces or a ')', so parsing
    // starts after the last one. From "42 (a) b) S 7" this reads state S and parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, parent;
    if (fields >> state >> parent) parents[std::stoi(pid)] = std::stoi(parent);
  }
  std::vector<pid_t> found{root};
  // One pass is not enough, because the map is ordered by pid and a child can have a lower pid
  // than its parent. With root 1, 9 a child of 1 and 5 a child of 9, the first pass adds 9, the
  // second adds 5, and the third finds nothing and ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents)
      if (std::find(found.begin(), found.end(), parent) != found.end() &&
          std::find(found.begin(), found.end(), pid) == found.end()) {
        found.push_back(pid);
        grew = true;
      }
  }
  return found;
}

// The processor times and switch counts are totals since each process or thread began, so the cost
// of a period is the difference of two readings. A process that has ended no longer contributes to
// the later one.
GroupUsage group_usage(pid_t root) {
  GroupUsage usage;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (pid_t process : program_processes(root)) {
    const fs::path folder = "/proc/" + std::to_string(process);
    std::string stat = read_text(folder / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field && values.size() < 13) values.push_back(field);
    // After the name: state, ppid, pgrp, ..., utime (12th), stime (13th).
    if (values.size() < 13) continue;
    ++usage.processes;
    // The kernel counts in clock ticks: at 100 ticks a second, 7 user and 3 system ticks make 100
    // ms.
    const double cpu_ms = (std::stod(values[11]) + std::stod(values[12])) * 1000.0 / tick;
    usage.cpu_ms += cpu_ms;
    std::string process_name = read_text(folder / "comm");
    // The kernel ends comm with a newline, which would otherwise become part of the map key.
    if (!process_name.empty()) process_name.pop_back();
    usage.cpu_ms_by_process[process_name] += cpu_ms;
    // With an error code, a process that ended since the listing gives an empty loop here instead
    // of an exception.
    std::error_code error;
    for (const auto& task : fs::directory_iterator(folder / "task", error)) {
      // The switch counts in a status file cover one thread only, so each task is read and added
      // up.
      const std::string status = read_text(task.path() / "status");
      // From the line's start: "nonvoluntary_ctxt_switches" also ends in the other name.
      const long switches = field_of(status, "\nvoluntary_ctxt_switches");
      const long preempted = field_of(status, "nonvoluntary_ctxt_switches");
      usage.wakeups += switches;
      usage.preemptions += preempted;
      std::string process_name = read_text(folder / "comm"), thread_name = read_text(task.path() / "comm");
      if (!process_name.empty()) process_name.pop_back();
      if (!thread_name.empty()) thread_name.pop_back();
      // Threads with the same process and thread name share one entry.
      usage.wakeups_by_thread[process_name + " / " + thread_name] += switches;
      usage.preemptions_by_thread[process_name + " / " + thread_name] += preempted;
    }
    usage.pss_kib += static_cast<double>(field_of(read_text(folder / "smaps_rollup"), "Pss"));
  }
  return usage;
}

RestPrograms rest_programs(Session& session, bool as_installed) {
  const fs::path bundle = session.root() / "ca-certificates.crt";
  {
    // The inner block closes the stream, so the whole bundle is on disk before a command line
    // refers to it.
    std::ofstream out(bundle);
    out << read_text("/etc/ssl/certs/ca-certificates.crt") << "\n" << read_text(session.root() / "cert.pem");
  }
  const std::string url = std::string(config::kServiceOrigin) + std::string(config::kAppPathAndQuery);
  // The bare window is given the compositing choice that the host code makes for this machine's
  // graphics, so both programs draw under the same setting.
  const bool never = host::choose_compositing(host::probe_graphics()) == host::Compositing::Never;
  const auto& window = config::kMainWindow;
  // After -c and the script, sh takes the next argument as $0, here the bundle, and the rest as
  // "$@", the program to run. This passes paths and arguments through without quoting them into
  // the script. Since unshare and the shell both exec, the program keeps the pid that was started,
  // which the measurements use as their root.
  auto trusting = [&](std::vector<std::string> argv) {
    std::vector<std::string> wrapped = {"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                        "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"",
                                        bundle.string()};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
  };
  std::vector<std::string> lumora = {LUMORA_BENCH_LUMORA};
  if (as_installed) {
    // Lumora's own requests trust the system's hashed certificate folder, not the bundle:
    // one of their own holds the session's certificate under its subject hash.
    const fs::path certs = session.root() / "lumora-certs";
    fs::create_directories(certs);
    std::FILE* pem = std::fopen((session.root() / "cert.pem").c_str(), "r");
    X509* cert = pem ? PEM_read_X509(pem, nullptr, nullptr, nullptr) : nullptr;
    if (pem) std::fclose(pem);
    if (!cert) die("cannot read the service's certificate");
    char name[16];
    // OpenSSL looks certificates up by file name: eight hex digits of the subject hash, then ".0"
    // for the first with that hash. That is 10 characters and a NUL, which fits name.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    fs::copy_file(session.root() / "cert.pem", certs / name, fs::copy_options::overwrite_existing);
    // The package's file list, in a folder mounted over dpkg's own in the private namespace.
    const fs::path lists = session.root() / "dpkg-info";
    fs::create_directories(lists);
    std::ofstream(lists / (std::string(config::kPackageName) + ".list")) << fs::canonical(LUMORA_BENCH_LUMORA).string() << "\n";
    // This shell uses the same $0 and "$@" scheme and runs inside the namespace made by trusting,
    // so its mount over dpkg's folder stays in there as well.
    lumora = {"/bin/sh", "-c", "mount --bind \"$0\" /var/lib/dpkg/info && exec \"$@\"", lists.string(),
              "env", "SSL_CERT_DIR=" + certs.string(), LUMORA_BENCH_LUMORA};
  }
  return {trusting(lumora),
          trusting({LUMORA_BENCH_BARE_WINDOW, url, never ? "never" : "default", std::to_string(window.width),
                    std::to_string(window.height)})};
}

ChildProcess start_showing_app(Session& session, const std::vector<std::string>& argv, const std::string& name,
                               std::chrono::seconds settle) {
  // Taken before the start, so that the program's own request is what raises the count. A poll
  // that fails gives -1, which is never above this value, and the wait simply goes on.
  const long before = served("GET /app.js");
  ChildProcess child = session.start_kept(argv, name);
  auto deadline = Clock::now() + 60s;
  while (served("GET /app.js") <= before) {
    if (child.poll()) die(name + " ended before showing /app; its output:\n" + session.log_of(name));
    if (Clock::now() > deadline) die(name + " did not load /app within a minute; its output:\n" + session.log_of(name));
    std::this_thread::sleep_for(100ms);
  }
  // Then until what start-up set going (restoring the saved upload queue, the page's own
  // requests) has died down: two quiet seconds in a row, at most a minute more.
  std::this_thread::sleep_for(settle);
  auto give_up = Clock::now() + 60s;
  // A busy second starts the count again: with 15, 40, 18 and 12 ms used, quiet goes 1, 0, 1, 2
  // and the wait ends. When the minute runs out first, the program is returned as it is.
  for (int quiet = 0; quiet < 2 && Clock::now() < give_up;) {
    const double before_ms = group_usage(child.pid()).cpu_ms;
    std::this_thread::sleep_for(1s);
    quiet = group_usage(child.pid()).cpu_ms - before_ms <= 20 ? quiet + 1 : 0;
  }
  return child;
}

// Helpers are found and killed while the root still lives, because once it dies its children get
// another parent and the search from the root would miss them.
void end_program(ChildProcess& child) {
  const pid_t group = child.pid();
  // Helpers in a sandbox live in a session of their own, out of reach of the group's signal.
  for (pid_t process : program_processes(group))
    if (process != group) ::kill(process, SIGKILL);
  child.stop(0ms);
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    ::kill(-group, SIGKILL);
    // An ended child stays a member of the group until it is reaped, so the check below could not
    // report the group as gone without this.
    while (::waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    // Signal 0 only tests for existence; ESRCH means that no process of the group is left. After
    // ten seconds the function returns regardless.
    if (::kill(-group, 0) != 0 && errno == ESRCH) return;
    std::this_thread::sleep_for(5ms);
  }
}

// Gives the 1 and 5 minute averages, the first two fields of the line.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

}  // namespace lumora::bench
