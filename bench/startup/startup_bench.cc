// startup_bench: cold start of the real `lumora` binary, from process start to the boot page
// on screen, against a bare WebKitGTK window (startup_bare_window) that shows the same page
// at the same size, both as fresh processes, alternated, in one run.
//
//   startup_bench [--starts N] [--lumora PATH] [--also PATH] [--lumora-prefix "COMMAND ARGS"]
//
// N starts of each (default 10). --lumora measures another build of lumora (the one built
// beside this benchmark by default), to compare two builds against the same baseline;
// --also times a second build in the same run, in turn with the other two, so that both
// builds meet the same moments of a busy machine (its ratio is printed before the last
// line). The prefix runs lumora under a profiler (strace, perf); the figures are then the
// profiler's, not the product's.
//
// Everything is private to the run and set up as a user has it: a display (Xvfb) with a
// window manager, a session bus with an unlocked keyring, the development service's routes
// on the service origin, and a data folder whose cache already holds entries and a saved
// upload queue, written by the product's own cache through that keyring.
//
// "Painted" is judged from outside, the same way for both: the screen's middle, read back
// from the X server whenever it reports damage, shows the boot page's logo and its light
// heading text. Neither program knows it is measured.
//
// Each start also reports the processor time its processes (WebKit's helpers included) had
// used when the page showed: on a busy machine that, not the wall-clock time, says what
// the program itself costs. The last line printed is the ratio of the wall-clock medians
// (lumora / bare window).

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/startup/desktop_session.h"

namespace {

using namespace lumora;
using namespace lumora::bench;

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

int run(int starts, const std::vector<std::string>& bare, const std::vector<std::string>& lumora,
        const std::vector<std::string>& also, bool never);

int main(int argc, char** argv) {
  if (argc == 7 && std::string_view(argv[1]) == "--serve")
    return serve(argv[2], std::atoi(argv[3]), argv[4], argv[5], argv[6]);
  int starts = 10;
  std::vector<std::string> prefix;
  std::string program = LUMORA_BENCH_LUMORA;
  std::string also_program;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--starts" && i + 1 < argc) {
      starts = std::atoi(argv[++i]);
    } else if (arg == "--lumora" && i + 1 < argc) {
      program = argv[++i];
    } else if (arg == "--also" && i + 1 < argc) {
      also_program = argv[++i];
    } else if (arg == "--lumora-prefix" && i + 1 < argc) {
      prefix = split_words(argv[++i]);
    } else {
      std::cerr << "usage: startup_bench [--starts N] [--lumora PATH] [--also PATH] [--lumora-prefix \"COMMAND ARGS\"]\n";
      return 2;
    }
  }
  if (starts < 1) starts = 1;

  // The baseline paints with the same hardware-acceleration policy the product chooses here.
  const bool never = host::choose_compositing(host::probe_graphics()) == host::Compositing::Never;
  const auto& window = config::kMainWindow;
  const std::vector<std::string> bare = {LUMORA_BENCH_BARE_WINDOW, LUMORA_BENCH_BOOT_PAGE, never ? "never" : "default",
                                         std::to_string(window.width), std::to_string(window.height)};
  std::vector<std::string> lumora = prefix, also;
  lumora.push_back(program);
  if (!also_program.empty()) {
    also = prefix;
    also.push_back(also_program);
  }

  try {
    return run(starts, bare, lumora, also, never);
  } catch (const std::exception& failure) {
    std::cerr << "startup_bench: " << failure.what() << std::endl;
    return 1;
  }
}

int run(int starts, const std::vector<std::string>& bare, const std::vector<std::string>& lumora,
        const std::vector<std::string>& also, bool never) {
  Session session;
  session.start_display();
  session.start_session_bus();
  session.start_service();
  session.fill_data_folder();

  struct Contender {
    const std::vector<std::string>* argv;
    std::string name;
    std::vector<double> ms{}, cpu{};
  };
  std::vector<Contender> contenders = {{&bare, "bare"}, {&lumora, "lumora"}};
  if (!also.empty()) contenders.push_back({&also, "also"});

  // One start each first, not counted: the files they read are then in the page cache, as
  // on a machine where the application was opened before.
  for (const auto& contender : contenders) session.time_one_start(*contender.argv, contender.name);

  std::printf("compositing: %s (all); load average before: %s", never ? "never" : "WebKit's default",
              read_text("/proc/loadavg").c_str());
  if (!also.empty()) std::printf("also: %s\n", also.back().c_str());
  std::printf("%-6s", "start");
  for (const auto& contender : contenders) std::printf(" %12s", (contender.name + " ms").c_str());
  for (const auto& contender : contenders) std::printf(" %12s", (contender.name + " cpu").c_str());
  std::printf("\n");
  for (int i = 0; i < starts; ++i) {
    // Turning the order each round cancels a drift in the machine's load.
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      Contender& contender = contenders[(i + k) % contenders.size()];
      auto start = session.time_one_start(*contender.argv, contender.name);
      contender.ms.push_back(start.ms);
      contender.cpu.push_back(start.cpu_ms);
    }
    std::printf("%-6d", i + 1);
    for (const auto& contender : contenders) std::printf(" %12.1f", contender.ms.back());
    for (const auto& contender : contenders) std::printf(" %12.0f", contender.cpu.back());
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("%-6s", "median");
  for (const auto& contender : contenders) std::printf(" %12.1f", median(contender.ms));
  for (const auto& contender : contenders) std::printf(" %12.0f", median(contender.cpu));
  std::printf("\n");
  std::printf("load average after: %s", read_text("/proc/loadavg").c_str());
  const double bare_median = median(contenders[0].ms);
  if (!also.empty())
    std::printf("also: startup ratio (%s / bare window, medians of %d starts each): %.2f\n", also.back().c_str(),
                starts, median(contenders[2].ms) / bare_median);
  std::printf("startup ratio (lumora / bare window, medians of %d starts each): %.2f\n", starts,
              median(contenders[1].ms) / bare_median);
  return 0;
}
