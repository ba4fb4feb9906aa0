#pragma once
// What the at-rest benchmarks share: Lumora and the bare window of bench/startup, each
// showing the service's /app in the private desktop session, measured from outside through
// /proc over all the processes of the program's group (UI, web and network processes).

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "bench/startup/desktop_session.h"

namespace lumora::bench {

struct GroupUsage {
  double cpu_ms = 0;   // user and kernel time of the live processes
  std::map<std::string, double> cpu_ms_by_process;  // the same, summed per process name
  // A wake-up is a thread that slept and was woken: a voluntary context switch. An
  // involuntary one is a running thread preempted, which other programs' load decides, so it
  // is kept apart and shown, not counted as a wake-up.
  long wakeups = 0;      // voluntary context switches of all their threads
  long preemptions = 0;  // involuntary context switches of all their threads
  double pss_kib = 0;  // proportional set size
  int processes = 0;
  std::map<std::string, long> wakeups_by_thread;      // "process name / thread name", summed
  std::map<std::string, long> preemptions_by_thread;  // the same threads
};

// Reads the usage of `root` and every live process descended from it: WebKit's helpers in a
// sandbox have left its process group and session.
GroupUsage group_usage(pid_t root);
std::vector<pid_t> program_processes(pid_t root);

// Both programs' command lines for showing /app, each run under a private mount namespace
// in which the system's certificate bundle also holds the session's service certificate: the
// release build trusts only the system's certificates, and nothing outside the program
// changes.
//
// With `as_installed`, Lumora also sees itself as installed from its package (dpkg's file
// list of the package names the binary): a release build that was not refuses to fetch
// updates, and so would never run its update loop.
struct RestPrograms {
  std::vector<std::string> lumora, bare;
};
RestPrograms rest_programs(Session& session, bool as_installed = false);

// Starts `argv`, waits until the service has served /app's script to it, then `settle`,
// then until the program used at most 20 ms of processor time in each of two seconds in a
// row (at most a minute). Throws when /app is not loaded within a minute.
ChildProcess start_showing_app(Session& session, const std::vector<std::string>& argv, const std::string& name,
                               std::chrono::seconds settle);

// Ends the program and every helper process of its group.
void end_program(ChildProcess& child);

std::string load_average();

// How often the service has answered `key` (e.g. "GET /app.js") since it started; -1 when
// it cannot tell.
long served(const std::string& key);
// How many update manifest requests the service answered 304 Not Modified; -1 when it
// cannot tell (no update routes).
long manifests_not_modified();

}  // namespace lumora::bench
