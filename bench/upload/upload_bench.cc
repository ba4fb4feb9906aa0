// upload_bench: one large file through the real upload protocol (engine, manager, tasks)
// to the development service over loopback TLS, against one `curl` upload of the same file
// to the same service in the same run.
//
//   upload_bench [--mib N] [--rounds R]
//                                      throughput and CPU time (default 1024 MiB, 3 rounds)
//   upload_bench --memory [--files N --file-mib M]
//                                      peak resident memory while N files of M MiB upload
//                                      at once (default 200 x 64)
//
// The last line printed is the throughput ratio (ours / curl's), or the peak memory in MiB.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "cache/testing/test_support.h"
#include "net/testing/tls_test_server.h"
#include "tools/devservice/service.h"
#include "tools/devservice/tls_server.h"
#include "tools/devservice/upload_routes.h"
#include "upload/cache_queue_storage.h"
#include "upload/manager.h"
#include "upload/testing/upload_test_support.h"

extern char** environ;

namespace {

using namespace lumora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr std::uint64_t MiB = 1048576;

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

pid_t spawn(const std::vector<std::string>& argv, const char* quiet_to = nullptr) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet_to) {
    posix_spawn_file_actions_addopen(&actions, 1, quiet_to, O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, quiet_to, O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The development service's upload routes in a child process of their own, so that their
// work is not counted as ours; a fresh certificate that only this run trusts.
class DevService {
 public:
  explicit DevService(const fs::path& scratch) : port_(free_port()) {
    auto certificate = net::testing::make_test_certificate();
    cert_ = scratch / "cert.pem";
    std::ofstream(cert_) << certificate.cert_pem;
    std::ofstream(scratch / "key.pem") << certificate.key_pem;
    fs::create_directories(scratch / "data");
    pid_ = spawn({"/proc/self/exe", "--serve", (scratch / "data").string(), std::to_string(port_), cert_.string(),
                  (scratch / "key.pem").string()},
                 (scratch / "devservice.log").c_str());
    for (int i = 0; i < 200 && !port_open(port_); ++i) std::this_thread::sleep_for(50ms);
    if (!port_open(port_)) throw std::runtime_error("the development service did not start");
  }
  ~DevService() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string origin() const { return "https://localhost:" + std::to_string(port_); }
  // Processor time the service has used so far (all its threads, user and kernel).
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  const fs::path& cert() const { return cert_; }

 private:
  int port_;
  fs::path cert_;
  pid_t pid_;
};

int serve(const std::string& data, int port, const std::string& cert, const std::string& key) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  devservice::ServiceOptions options;
  options.data_folder = data;
  devservice::Service service(options);
  devservice::register_upload_routes(service);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  service.install(server, "https://localhost:" + std::to_string(port));
  server.set_logger(nullptr);
  devservice::listen_exclusively(server);
  if (!server.bind_to_port("127.0.0.1", port)) return 1;
  devservice::serve_until_signal(stop, service, server);
  return 0;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}


struct Measure {
  double seconds = 0;
  double cpu = 0;
  double sys = 0;      // the part of cpu spent in the kernel
  long minor_faults = 0;
  double service_cpu = 0;  // what the service spent on this upload
};

// Runs one upload and adds what the service spent on it.
template <class Upload>
Measure with_service_cpu(const DevService& service, Upload upload) {
  const double before = service.cpu_seconds();
  Measure measure = upload();
  measure.service_cpu = service.cpu_seconds() - before;
  return measure;
}

Measure measure_between(const rusage& before, const rusage& after, double seconds) {
  auto sys = [](const rusage& usage) {
    return static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
  };
  return {seconds, cpu_seconds(after) - cpu_seconds(before), sys(after) - sys(before),
          after.ru_minflt - before.ru_minflt};
}

// Each round stores one file per client; removing it keeps the service's disk and page cache
// the same for every round, whichever client goes first.
void remove_stored(const fs::path& data, const std::string& file_id) {
  std::error_code error;
  fs::remove(data / "files" / file_id, error);
  fs::remove(data / "files" / (file_id + ".json"), error);
}

Measure curl_upload(const DevService& service, const fs::path& data, const fs::path& file, std::uint64_t size,
                    int round) {
  char id_digits[25];
  std::snprintf(id_digits, sizeof id_digits, "%024x", round + 1);
  const std::string upload_id = "nat_" + std::string(id_digits);
  std::vector<std::string> argv = {"/usr/bin/curl", "--silent", "--show-error", "--fail", "--output", "-",
                                   "--cacert", service.cert().string(),
                                   "-H", std::string("Authorization: Bearer ") + kKey,
                                   "-H", std::string("X-Native-Key: ") + kKey,
                                   "-H", "X-Requested-With: XMLHttpRequest",
                                   "-F", "chunk=@" + file.string(),
                                   "-F", "upload_id=" + upload_id,
                                   "-F", "chunk_index=0", "-F", "total_chunks=1",
                                   "-F", "filename=" + file.filename().string(), "-F", "folder=/",
                                   "-F", "total_size=" + std::to_string(size), "-F", std::string("native_key=") + kKey,
                                   service.origin() + "/?api=upload_chunk"};
  const fs::path reply = data.parent_path() / "curl-reply.json";
  auto start = std::chrono::steady_clock::now();
  pid_t pid = spawn(argv, reply.c_str());
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
  auto answer = parse_json(read_text(reply));
  fs::remove(reply);
  if (!answer || !answer->contains("file_id")) throw std::runtime_error("curl's upload was not stored");
  auto file_id = (*answer)["file_id"].get<std::string>();
  if (fs::file_size(data / "files" / file_id) != size) throw std::runtime_error("curl's stored file has another size");
  remove_stored(data, file_id);
  return measure_between(rusage{}, usage, seconds);
}

// The application's two pools, sized as start-up sizes them; they outlive every manager.
Executors app_executors() {
  static ThreadPool tasks(4);
  static ThreadPool blocking(2);
  return {tasks, blocking};
}

// The queue lives in a real desktop cache (SQLite index, sealed entries), as in the
// application: every chunk's progress is saved there, and that work is the client's too.
// Only the master key's protection is a stand-in, and it is used once, at opening.
std::shared_ptr<upload::UploadManager> make_manager(const DevService& service, host::EventEmitter& events,
                                                    const fs::path& cache_folder) {
  auto store = cache::open_store(cache_folder, cache::OpenOptions{cache::testing::fake_protector()});
  if (!store) throw std::runtime_error("the cache could not be opened");
  net::ClientSettings client;
  client.user_agent = "Lumora Desktop/1.0.250";
  client.extra_trust_pem = read_text(service.cert());
  upload::UploadManagerOptions options;
  options.protocol.origin = service.origin();
  return upload::UploadManager::create(std::make_shared<upload::CacheQueueStorage>(*store),
                                       *net::HttpEngine::start(client), events, app_executors(), options);
}

// CPU seconds (user, kernel) of each thread of this process, for finding where time goes.
void print_thread_times() {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::string stat = read_text(entry.path() / "stat");
    auto close = stat.rfind(')');
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field) values.push_back(field);
    if (values.size() < 13) continue;
    std::printf("  thread %s %-16s user %.2f s kernel %.2f s\n", entry.path().filename().c_str(),
                stat.substr(stat.find('(') + 1, close - stat.find('(') - 1).c_str(), std::stod(values[11]) / tick,
                std::stod(values[12]) / tick);
  }
}

Measure our_upload(const DevService& service, const fs::path& data, const fs::path& file, std::uint64_t size) {
  upload::testing::RecordingEmitter events;
  auto manager = make_manager(service, events, data.parent_path() / "cache");
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  auto ids = manager->enqueue_files({file}, "/", kKey, "bench");
  if (!ids) throw std::runtime_error("enqueue failed");
  auto end = events.wait_for_end(ids->front(), std::chrono::seconds(3600));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // While the manager lives, so that its engine thread and pools are still listed.
  if (std::getenv("LUMORA_BENCH_THREADS")) print_thread_times();
  if (!end || end->name != "desktop://upload-complete") throw std::runtime_error("our upload failed");
  auto file_id = end->payload["fileId"].get<std::string>();
  if (fs::file_size(data / "files" / file_id) != size) throw std::runtime_error("the stored file has another size");
  remove_stored(data, file_id);
  return measure_between(before, after, seconds);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void print_measure(const char* who, double mb, const Measure& m) {
  std::printf("  %-7s %8.1f MiB/s  wall %6.2f s  cpu %5.2f s (kernel %5.2f s)  minor faults %6ld  service cpu %5.2f s\n",
              who, mb / m.seconds, m.seconds, m.cpu, m.sys, m.minor_faults, m.service_cpu);
}

int throughput(std::uint64_t mib, int rounds) {
  upload::testing::ScratchFolder scratch;
  DevService service(scratch.path());
  const fs::path data = scratch.path() / "data";
  auto file = upload::testing::write_test_file(scratch.path() / "bench.bin", mib * MiB, 42);
  const std::uint64_t size = mib * MiB;
  const double mb = static_cast<double>(size) / MiB;

  std::printf("file: %llu MiB over loopback TLS to the development service; curl: one request; lumora: 16 MiB "
              "chunks, up to 4 at once\n",
              static_cast<unsigned long long>(mib));
  // Alternating which client goes first takes the order (page cache, disk write-back) out of
  // the comparison; the medians take out most of what other processes do to a single round.
  std::vector<double> cpu_ratios, seconds_ratios, curl_cpu, our_cpu, curl_seconds, our_seconds;
  for (int round = 0; round < rounds; ++round) {
    Measure curl, ours;
    auto run_curl = [&] { curl = with_service_cpu(service, [&] { return curl_upload(service, data, file, size, round); }); };
    auto run_ours = [&] { ours = with_service_cpu(service, [&] { return our_upload(service, data, file, size); }); };
    if (round % 2 == 0) {
      run_curl();
      run_ours();
    } else {
      run_ours();
      run_curl();
    }
    std::printf("round %d:\n", round + 1);
    print_measure("curl", mb, curl);
    print_measure("lumora", mb, ours);
    cpu_ratios.push_back(ours.cpu / curl.cpu);
    seconds_ratios.push_back(curl.seconds / ours.seconds);
    curl_cpu.push_back(curl.cpu);
    our_cpu.push_back(ours.cpu);
    curl_seconds.push_back(curl.seconds);
    our_seconds.push_back(ours.seconds);
  }
  std::printf("medians of %d rounds: curl %.1f MiB/s cpu %.2f s, lumora %.1f MiB/s cpu %.2f s\n", rounds,
              mb / median(curl_seconds), median(curl_cpu), mb / median(our_seconds), median(our_cpu));
  std::printf("cpu time ratio (lumora / curl), median of the rounds' ratios: %.3f\n", median(cpu_ratios));
  std::printf("throughput ratio (lumora / curl), median of the rounds' ratios: %.3f\n", median(seconds_ratios));
  std::printf("%.3f\n", median(seconds_ratios));
  return 0;
}

int memory(int files, std::uint64_t file_mib) {
  upload::testing::ScratchFolder scratch;
  DevService service(scratch.path());
  // One file's bytes, many names: the disk holds one copy, the client sees N files.
  auto original = upload::testing::write_test_file(scratch.path() / "source.bin", file_mib * MiB, 7);
  std::vector<fs::path> paths;
  for (int i = 0; i < files; ++i) {
    auto path = scratch.path() / ("file-" + std::to_string(i) + ".bin");
    fs::create_hard_link(original, path);
    paths.push_back(path);
  }
  upload::testing::RecordingEmitter events;
  auto manager = make_manager(service, events, scratch.path() / "cache");
  long before = peak_rss_kib();
  auto start = std::chrono::steady_clock::now();
  auto ids = manager->enqueue_files(paths, "/", kKey, "bench");
  if (!ids) throw std::runtime_error("enqueue failed");
  int completed = 0;
  for (const auto& id : *ids) {
    auto end = events.wait_for_end(id, std::chrono::seconds(7200));
    if (end && end->name == "desktop://upload-complete") ++completed;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long peak = peak_rss_kib();
  std::printf("%d files of %llu MiB: %d complete in %.1f s\n", files, static_cast<unsigned long long>(file_mib), completed,
              seconds);
  std::printf("chunk buffer budget: %zu x 16 MiB = %zu MiB (peak lent %zu)\n", manager->budget().capacity(),
              manager->budget().capacity() * 16, manager->budget().peak_lent());
  std::printf("peak resident memory: %.1f MiB (before the uploads: %.1f MiB)\n", peak / 1024.0, before / 1024.0);
  std::printf("%.1f\n", peak / 1024.0);
  return completed == files ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--serve")
    return serve(argv[2], std::atoi(argv[3]), argv[4], argv[5]);
  std::uint64_t mib = 1024;
  bool memory_mode = false;
  int files = 200;
  int rounds = 3;
  std::uint64_t file_mib = 64;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&] { return i + 1 < argc ? std::strtoull(argv[++i], nullptr, 10) : 0ull; };
    if (arg == "--mib") mib = next();
    else if (arg == "--rounds") rounds = static_cast<int>(next());
    else if (arg == "--memory") memory_mode = true;
    else if (arg == "--files") files = static_cast<int>(next());
    else if (arg == "--file-mib") file_mib = next();
    else {
      std::fprintf(stderr, "usage: upload_bench [--mib N] [--rounds R] | --memory [--files N] [--file-mib M]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    return memory_mode ? memory(files, file_mib) : throughput(mib, std::max(rounds, 1));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "upload_bench: %s\n", failure.what());
    return 1;
  }
}
