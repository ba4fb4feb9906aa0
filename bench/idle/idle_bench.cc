// idle_bench: Lumora at rest with the service's /app loaded against the bare WebKitGTK
// window of bench/startup showing the same page, in the same private desktop session.
//
//   idle_bench [--seconds S] [--rounds R] [--threads] [--settle T]
//       S: the quiet time measured (default 60); R: rounds, each one quiet time of both
//       programs, alternated (default 1); --threads: which threads woke up, per program;
//       T: seconds left to the page after /app's script was served (default 10).
//
// Each program is started, left until the service has served /app's script to it and ten
// more seconds; then the processor time (user and kernel) and the wake-ups (voluntary
// context switches of every thread) of all its processes (UI, web, network) are counted over
// the quiet time. Preemptions (involuntary switches) are shown beside them, not counted: they
// follow the machine's load, not the program. The last line is the worse of the two ratios
// of the medians (lumora / bare window), the goal being <= 1.1.

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "bench/idle/at_rest.h"

using namespace lumora;
using namespace lumora::bench;

namespace {

struct Quiet {
  double cpu_ms = 0;
  long wakeups = 0;
  long preemptions = 0;
};

// Per thread, so that a thread that ended meanwhile takes its count with it rather than
// making the sum go backwards.
long grown(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
  long sum = 0;
  for (const auto& [thread, count] : after) {
    auto earlier = before.find(thread);
    sum += std::max(0L, count - (earlier == before.end() ? 0 : earlier->second));
  }
  return sum;
}

bool by_thread = false;
std::chrono::seconds settle{10};  // after /app's script was served

void print_threads(const std::string& name, const GroupUsage& before, const GroupUsage& after) {
  std::vector<std::pair<long, std::string>> woke;
  for (const auto& [thread, switches] : after.wakeups_by_thread) {
    auto earlier = before.wakeups_by_thread.find(thread);
    long delta = switches - (earlier == before.wakeups_by_thread.end() ? 0 : earlier->second);
    if (delta > 0) woke.emplace_back(delta, thread);
  }
  std::sort(woke.rbegin(), woke.rend());
  for (const auto& [delta, thread] : woke) std::printf("  %s: %-40s %6ld wake-ups\n", name.c_str(), thread.c_str(), delta);
}

Quiet quiet_time(Session& session, const std::vector<std::string>& argv, const std::string& name,
                 std::chrono::seconds seconds) {
  ChildProcess child = start_showing_app(session, argv, name, settle);
  const GroupUsage before = group_usage(child.pid());
  std::this_thread::sleep_for(seconds);
  const GroupUsage after = group_usage(child.pid());
  if (child.poll()) die(name + " ended while at rest; its output:\n" + session.log_of(name));
  end_program(child);
  if (by_thread) print_threads(name, before, after);
  if (after.processes != before.processes)
    std::printf("  (%s: %d processes at the start, %d at the end)\n", name.c_str(), before.processes,
                after.processes);
  return {after.cpu_ms - before.cpu_ms, grown(before.wakeups_by_thread, after.wakeups_by_thread),
          grown(before.preemptions_by_thread, after.preemptions_by_thread)};
}

int run(std::chrono::seconds seconds, int rounds) {
  Session session;
  session.start_display();
  session.start_session_bus();
  session.start_service();
  session.fill_data_folder();
  const RestPrograms programs = rest_programs(session);
  std::printf("at rest for %lld s with /app loaded; load average before: %s\n",
              static_cast<long long>(seconds.count()), load_average().c_str());
  std::printf("%-6s %14s %14s %14s %14s %18s\n", "round", "bare cpu ms", "lumora cpu ms", "bare wakeups",
              "lumora wakeups", "preempted b / l");
  std::vector<double> bare_cpu, lumora_cpu, bare_wakeups, lumora_wakeups;
  for (int round = 0; round < rounds; ++round) {
    Quiet bare, lumora;
    if (round % 2 == 0) {
      bare = quiet_time(session, programs.bare, "bare", seconds);
      lumora = quiet_time(session, programs.lumora, "lumora", seconds);
    } else {
      lumora = quiet_time(session, programs.lumora, "lumora", seconds);
      bare = quiet_time(session, programs.bare, "bare", seconds);
    }
    std::printf("%-6d %14.0f %14.0f %14ld %14ld %8ld / %-8ld (load %s)\n", round + 1, bare.cpu_ms, lumora.cpu_ms,
                bare.wakeups, lumora.wakeups, bare.preemptions, lumora.preemptions, load_average().c_str());
    std::fflush(stdout);
    bare_cpu.push_back(bare.cpu_ms);
    lumora_cpu.push_back(lumora.cpu_ms);
    bare_wakeups.push_back(static_cast<double>(bare.wakeups));
    lumora_wakeups.push_back(static_cast<double>(lumora.wakeups));
  }
  // A program that used no time at all would make any ratio infinite: one clock tick each.
  const double cpu_ratio = std::max(median(lumora_cpu), 10.0) / std::max(median(bare_cpu), 10.0);
  const double wakeup_ratio = std::max(median(lumora_wakeups), 1.0) / std::max(median(bare_wakeups), 1.0);
  std::printf("load average after: %s\n", load_average().c_str());
  std::printf("cpu time ratio %.2f, wake-up ratio %.2f (lumora / bare window, goal <= 1.1 each)\n", cpu_ratio,
              wakeup_ratio);
  std::printf("worst ratio %.2f\n", std::max(cpu_ratio, wakeup_ratio));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string_view(argv[1]) == "--serve")
    return serve(argv[2], std::atoi(argv[3]), argv[4], argv[5], argv[6]);
  long seconds = 60;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) seconds = std::max(1L, std::atol(argv[++i]));
    else if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--threads") by_thread = true;
    else if (arg == "--settle" && i + 1 < argc) settle = std::chrono::seconds(std::max(0L, std::atol(argv[++i])));
    else {
      std::cerr << "usage: idle_bench [--seconds S] [--rounds R] [--threads] [--settle T]\n";
      return 2;
    }
  }
  try {
    return run(std::chrono::seconds(seconds), rounds);
  } catch (const std::exception& failure) {
    std::cerr << "idle_bench: " << failure.what() << std::endl;
    return 1;
  }
}
