// idle_bench: Lumora at rest with the service's /app loaded against the bare WebKitGTK
// window of bench/startup showing the same page, in the same private desktop session.
//
//   idle_bench [--seconds S] [--rounds R] [--threads] [--settle T] [--with-updates KEY]
//       S: the quiet time measured (default 60); R: rounds, each one quiet time of both
//       programs, alternated (default 1); --threads: which threads woke up and each process's
//       processor time, per program; T: seconds left to the page after /app's script was
//       served (default 10).
//       --with-updates: Lumora as released with an update key: the build must carry one
//       (scripts/bench idle --with-updates makes that build), the service offers a manifest
//       of the running version signed with the secret KEY, and Lumora sees itself installed
//       from its package, so its background loop checks every 30 s as a user's copy does.
//       The interval is the released one; a quiet time of 60 s holds two checks.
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
bool with_updates = false;
constexpr const char* kManifestRequest = "GET /desktopapp/update/v2.json";

void print_threads(const std::string& name, const GroupUsage& before, const GroupUsage& after) {
  std::vector<std::pair<long, std::string>> woke;
  for (const auto& [thread, switches] : after.wakeups_by_thread) {
    auto earlier = before.wakeups_by_thread.find(thread);
    long delta = switches - (earlier == before.wakeups_by_thread.end() ? 0 : earlier->second);
    if (delta > 0) woke.emplace_back(delta, thread);
  }
  std::sort(woke.rbegin(), woke.rend());
  for (const auto& [delta, thread] : woke) std::printf("  %s: %-40s %6ld wake-ups\n", name.c_str(), thread.c_str(), delta);
  for (const auto& [process, cpu_ms] : after.cpu_ms_by_process) {
    auto earlier = before.cpu_ms_by_process.find(process);
    const double used = cpu_ms - (earlier == before.cpu_ms_by_process.end() ? 0 : earlier->second);
    if (used > 0) std::printf("  %s: %-40s %6.0f cpu ms\n", name.c_str(), process.c_str(), used);
  }
}

Quiet quiet_time(Session& session, const std::vector<std::string>& argv, const std::string& name,
                 std::chrono::seconds seconds) {
  ChildProcess child = start_showing_app(session, argv, name, settle);
  const long checks_before = served(kManifestRequest), not_modified_before = manifests_not_modified();
  const GroupUsage before = group_usage(child.pid());
  std::this_thread::sleep_for(seconds);
  const GroupUsage after = group_usage(child.pid());
  // What the loop did meanwhile, from the service's side: a loop that never ran (no key, a
  // refusal) would make the comparison meaningless.
  if (with_updates && name == "lumora")
    std::printf("  lumora: %ld update checks in the quiet time, %ld answered 304\n",
                served(kManifestRequest) - checks_before, manifests_not_modified() - not_modified_before);
  if (child.poll()) die(name + " ended while at rest; its output:\n" + session.log_of(name));
  end_program(child);
  if (by_thread) print_threads(name, before, after);
  if (after.processes != before.processes)
    std::printf("  (%s: %d processes at the start, %d at the end)\n", name.c_str(), before.processes,
                after.processes);
  return {after.cpu_ms - before.cpu_ms, grown(before.wakeups_by_thread, after.wakeups_by_thread),
          grown(before.preemptions_by_thread, after.preemptions_by_thread)};
}

std::optional<devservice::UpdateRouteOptions> update_routes(const std::string& signing_key) {
  if (signing_key.empty()) return std::nullopt;
  return devservice::UpdateRouteOptions{.packages = LUMORA_BENCH_STAND_IN_RELEASES,
                                        .minisign = LUMORA_BENCH_MINISIGN,
                                        .signing_key = signing_key,
                                        .other_signing_key = signing_key};
}

int run(std::chrono::seconds seconds, int rounds, const std::string& signing_key) {
  Session session;
  session.start_display();
  session.start_session_bus();
  session.start_service(update_routes(signing_key));
  session.fill_data_folder();
  const RestPrograms programs = rest_programs(session, with_updates);
  std::printf("at rest for %lld s with /app loaded%s; load average before: %s\n",
              static_cast<long long>(seconds.count()),
              with_updates ? ", Lumora checking for updates every 30 s" : "", load_average().c_str());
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
  if (argc == 10 && std::string_view(argv[1]) == "--serve")
    return serve(argv[2], std::atoi(argv[3]), argv[4], argv[5], argv[6], update_routes(argv[7]).value());
  long seconds = 60;
  int rounds = 1;
  std::string signing_key;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) seconds = std::max(1L, std::atol(argv[++i]));
    else if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--threads") by_thread = true;
    else if (arg == "--settle" && i + 1 < argc) settle = std::chrono::seconds(std::max(0L, std::atol(argv[++i])));
    else if (arg == "--with-updates" && i + 1 < argc) signing_key = argv[++i];
    else {
      std::cerr << "usage: idle_bench [--seconds S] [--rounds R] [--threads] [--settle T] [--with-updates KEY]\n";
      return 2;
    }
  }
  with_updates = !signing_key.empty();
  if (with_updates && config::kUpdatePublicKey.empty()) {
    std::cerr << "idle_bench: this build has no update key; scripts/bench idle --with-updates makes one that has\n";
    return 2;
  }
  try {
    return run(std::chrono::seconds(seconds), rounds, signing_key);
  } catch (const std::exception& failure) {
    std::cerr << "idle_bench: " << failure.what() << std::endl;
    return 1;
  }
}
