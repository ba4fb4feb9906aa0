// link_bench: one large file uploaded over a shaped link by Lumora's upload engine (manager,
// tasks, chunk protocol) and by one `curl` request, alternated, in the same run.
//
//   link_bench [--mib N] [--rounds R] [--link a|b]
//       N: file size (default 256 MiB); R: rounds per link (default 3); both links unless
//       one is named. a: 100 Mbit/s, 40 ms round trip; b: 20 Mbit/s, 150 ms round trip.
//
// How the link is made: the clients (this process, curl) live in one network namespace and
// the development service in another, joined by a veth pair whose two ends each send
// through tbf at the link's rate. The kernel here has no netem, so the round trip comes
// from a relay in the clients' namespace that holds each byte for half the round trip in
// each direction and holds at most about twice the link's bandwidth-delay product at once.
// The relay ends the clients' TCP connections locally, so TCP's own reaction to the round
// trip (slow start, window growth) is seen only on the relay's side of the link; what the
// round trip costs the protocol's request-and-reply exchanges is seen in full, by both
// clients alike.
//
// Needs root with ip and tc; otherwise it says so and exits 77 (skipped).
// The last line is the worst of the links' ratios: median Lumora wall time / median curl
// wall time (goal <= 1.0).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/link/link_relay.h"
#include "bench/upload/upload_clients.h"
#include "upload/testing/upload_test_support.h"

namespace {

using namespace lumora;
using namespace lumora::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kSkipped = 77;
constexpr const char* kClientAddress = "10.231.0.1";
constexpr const char* kServiceAddress = "10.231.0.2";

struct Link {
  std::string name;
  std::uint64_t bits_per_second;
  std::chrono::milliseconds round_trip;
};

bool run_quietly(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, "/dev/null");
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// Two namespaces and the veth pair between them, removed again when this goes.
class Namespaces {
 public:
  Namespaces() {
    const std::string id = std::to_string(::getpid());
    client_ = "lumora-link-c-" + id;
    service_ = "lumora-link-s-" + id;
    client_end_ = "lkc" + id;
    service_end_ = "lks" + id;
  }
  ~Namespaces() {
    run_quietly({"/usr/sbin/ip", "netns", "del", client_});
    run_quietly({"/usr/sbin/ip", "netns", "del", service_});
  }

  // An empty text when all went well, else the command that failed.
  std::string create() {
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/sbin/ip", "netns", "add", client_},
        {"/usr/sbin/ip", "netns", "add", service_},
        {"/usr/sbin/ip", "link", "add", client_end_, "type", "veth", "peer", "name", service_end_},
        {"/usr/sbin/ip", "link", "set", client_end_, "netns", client_},
        {"/usr/sbin/ip", "link", "set", service_end_, "netns", service_},
        {"/usr/sbin/ip", "-n", client_, "addr", "add", std::string(kClientAddress) + "/30", "dev", client_end_},
        {"/usr/sbin/ip", "-n", service_, "addr", "add", std::string(kServiceAddress) + "/30", "dev", service_end_},
        {"/usr/sbin/ip", "-n", client_, "link", "set", "lo", "up"},
        {"/usr/sbin/ip", "-n", service_, "link", "set", "lo", "up"},
        {"/usr/sbin/ip", "-n", client_, "link", "set", client_end_, "up"},
        {"/usr/sbin/ip", "-n", service_, "link", "set", service_end_, "up"},
    };
    for (const auto& step : steps)
      if (!run_quietly(step)) return joined(step);
    return {};
  }

  // Both ends send at `bits_per_second`; the queue holds about 50 ms of the link.
  std::string shape(std::uint64_t bits_per_second) {
    const std::uint64_t burst = std::max<std::uint64_t>(16 * 1024, bits_per_second / 8 / 100);
    for (const auto& [ns, dev] : {std::pair{client_, client_end_}, std::pair{service_, service_end_}}) {
      std::vector<std::string> step = {"/usr/sbin/tc", "-n", ns, "qdisc", "replace", "dev", dev, "root", "tbf",
                                       "rate", std::to_string(bits_per_second) + "bit", "burst",
                                       std::to_string(burst), "latency", "50ms"};
      if (!run_quietly(step)) return joined(step);
    }
    return {};
  }

  // Moves this process (and every thread and child it starts later) into the clients'
  // namespace. REQUIRES: no other thread yet.
  bool enter_client_side() const {
    int fd = ::open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }

  const std::string& service_side() const { return service_; }

 private:
  std::string client_, service_, client_end_, service_end_;
};

// The relay in a child process, so that its work is counted neither as Lumora's nor curl's.
class RelayProcess {
 public:
  RelayProcess(int listen_port, int service_port, const Link& link) {
    const auto one_way = link.round_trip / 2;
    const std::uint64_t bytes_per_ms = link.bits_per_second / 8 / 1000;
    const std::uint64_t hold = 2 * bytes_per_ms * static_cast<std::uint64_t>(one_way.count()) + 256 * 1024;
    std::error_code ignored;
    pid_ = spawn({fs::read_symlink("/proc/self/exe", ignored).string(), "--relay", std::to_string(listen_port),
                  kServiceAddress, std::to_string(service_port), std::to_string(one_way.count()),
                  std::to_string(hold)});
    for (int i = 0; i < 200 && !port_open("127.0.0.1", listen_port); ++i) std::this_thread::sleep_for(20ms);
  }
  ~RelayProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

double load_average() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// The median ratio of one link, after printing its rounds.
double measure_link(const Namespaces& namespaces, const Link& link, const fs::path& file, std::uint64_t size,
                    int rounds, int& round_id) {
  upload::testing::ScratchFolder scratch;
  const int service_port = 8443;
  const int relay_port = free_port();
  ServiceSite site{namespaces.service_side(), kServiceAddress, service_port, "localhost", relay_port};
  DevService service(scratch.path(), site);
  RelayProcess relay(relay_port, service_port, link);
  const double mib = static_cast<double>(size) / MiB;
  const double ideal = static_cast<double>(size) * 8 / static_cast<double>(link.bits_per_second);
  std::printf("link %s: %.0f Mbit/s, %lld ms round trip; %.0f MiB take %.1f s at the link's rate\n", link.name.c_str(),
              static_cast<double>(link.bits_per_second) / 1e6, static_cast<long long>(link.round_trip.count()), mib,
              ideal);
  std::vector<double> ours, theirs, ratios;
  for (int round = 0; round < rounds; ++round) {
    Measure curl, lumora;
    auto run_curl = [&] { curl = curl_upload(service, file, size, ++round_id); };
    auto run_ours = [&] { lumora = our_upload(service, file, size); };
    const double load_before = load_average();
    if (round % 2 == 0) {
      run_curl();
      run_ours();
    } else {
      run_ours();
      run_curl();
    }
    std::printf("  round %d: curl %.2f s (cpu %.2f s), lumora %.2f s (cpu %.2f s), ratio %.3f, load %.2f..%.2f\n",
                round + 1, curl.seconds, curl.cpu, lumora.seconds, lumora.cpu, lumora.seconds / curl.seconds,
                load_before, load_average());
    std::fflush(stdout);
    ours.push_back(lumora.seconds);
    theirs.push_back(curl.seconds);
    ratios.push_back(lumora.seconds / curl.seconds);
  }
  const double ratio = median(ours) / median(theirs);
  std::printf("  link %s medians: curl %.2f s (%.1f%% of the link's rate), lumora %.2f s (%.1f%%); "
              "ratio %.3f (goal <= 1.0: %s)\n",
              link.name.c_str(), median(theirs), 100 * ideal / median(theirs), median(ours), 100 * ideal / median(ours),
              ratio, ratio <= 1.0 ? "met" : "MISSED");
  return ratio;
}

}  // namespace

int main(int argc, char** argv) {
  if (int served = serve_if_asked(argc, argv); served >= 0) return served;
  if (argc == 7 && std::string_view(argv[1]) == "--relay") {
    RelaySettings settings{std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::chrono::milliseconds(std::atol(argv[5])),
                           static_cast<std::size_t>(std::strtoull(argv[6], nullptr, 10))};
    return run_relay(settings);
  }
  std::uint64_t mib = 256;
  int rounds = 3;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--mib" && i + 1 < argc) mib = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--link" && i + 1 < argc) only = argv[++i];
    else {
      std::fprintf(stderr, "usage: link_bench [--mib N] [--rounds R] [--link a|b]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  if (::geteuid() != 0 || ::access("/usr/sbin/ip", X_OK) != 0 || ::access("/usr/sbin/tc", X_OK) != 0) {
    std::printf("link_bench: skipped: shaping a link needs root with ip and tc (network namespaces, veth, tbf)\n");
    return kSkipped;
  }
  Namespaces namespaces;
  if (auto failed = namespaces.create(); !failed.empty()) {
    std::printf("link_bench: skipped: cannot create the network namespaces: `%s` failed\n", failed.c_str());
    return kSkipped;
  }
  if (!namespaces.enter_client_side()) {
    std::printf("link_bench: skipped: cannot enter the clients' network namespace\n");
    return kSkipped;
  }
  const std::vector<Link> links = {{"a", 100'000'000, 40ms}, {"b", 20'000'000, 150ms}};
  try {
    upload::testing::ScratchFolder scratch;
    const std::uint64_t size = mib * MiB;
    auto file = upload::testing::write_test_file(scratch.path() / "bench.bin", size, 42);
    std::printf("file: %llu MiB; curl: one request; lumora: its chunks, several at once; load average %.2f\n",
                static_cast<unsigned long long>(mib), load_average());
    double worst = 0;
    int round_id = 0;
    for (const Link& link : links) {
      if (!only.empty() && link.name != only) continue;
      if (auto failed = namespaces.shape(link.bits_per_second); !failed.empty()) {
        std::printf("link_bench: skipped: cannot shape the link: `%s` failed\n", failed.c_str());
        return kSkipped;
      }
      worst = std::max(worst, measure_link(namespaces, link, file, size, rounds, round_id));
    }
    std::printf("load average at the end %.2f\n", load_average());
    std::printf("worst ratio (lumora / curl wall time) %.3f\n", worst);
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "link_bench: %s\n", failure.what());
    return 1;
  }
}
