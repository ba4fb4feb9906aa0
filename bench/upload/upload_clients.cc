/*
 * Supplies both sides of the upload comparison: a development service in a child process, and two
 * ways to send it a file. DevService starts this same executable again with "--serve", and
 * serve_if_asked is the branch which that child takes, so a program that creates a DevService must
 * pass its arguments there first. curl_upload and our_upload each time one upload, compare the
 * stored file's size with the source's, delete what was stored and return a Measure. The processor
 * time in it comes from the kernel's resource usage records, while the service's own is read from
 * /proc and added by with_service_cpu.
 */
#include "bench/upload/upload_clients.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cache/testing/test_support.h"
#include "net/testing/tls_test_server.h"
#include "tools/devservice/service.h"
#include "tools/devservice/tls_server.h"
#include "tools/devservice/upload_routes.h"
#include "upload/cache_queue_storage.h"
#include "upload/testing/upload_test_support.h"

extern char** environ;

namespace lumora::bench {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

double cpu_seconds_of(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Leaves service_cpu at zero, as with_service_cpu fills it in afterwards. The cpu figure already
// contains sys: 1.25 s user and 0.5 s kernel give cpu 1.75 and sys 0.5.
Measure measure_between(const rusage& before, const rusage& after, double seconds) {
  auto sys = [](const rusage& usage) {
    return static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
  };
  return {seconds, cpu_seconds_of(after) - cpu_seconds_of(before), sys(after) - sys(before),
          after.ru_minflt - before.ru_minflt};
}

// Each round stores one file per client; removing it keeps the service's disk and page cache
// the same for every round, whichever client goes first.
void remove_stored(const fs::path& data, const std::string& file_id) {
  // With an error code these calls do not throw, so a file that is already gone does not end the
  // benchmark.
  std::error_code error;
  fs::remove(data / "files" / file_id, error);
  fs::remove(data / "files" / (file_id + ".json"), error);
}

// The application's two pools, sized as start-up sizes them; they outlive every manager.
Executors app_executors() {
  // Built on the first call, which comes from make_manager, so the serving child never starts
  // these threads.
  static ThreadPool tasks(4);
  static ThreadPool blocking(2);
  return {tasks, blocking};
}

std::string own_executable() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  // The link itself still names the running program, so it serves as the fallback when it cannot
  // be resolved.
  return error ? std::string("/proc/self/exe") : path.string();
}

}  // namespace

// Returns -1 when the program cannot be started. argv[0] must be a path, because posix_spawn does
// not search PATH, and argv must not be empty. The caller has to wait for the child.
pid_t spawn(const std::vector<std::string>& argv, const char* quiet_to) {
  std::vector<char*> args;
  // The pointers lead into the caller's strings, which outlive the call; the list must end with a
  // null pointer.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet_to) {
    // Output and errors are opened separately on one file; O_APPEND makes each write go to its
    // end, so neither overwrites the other.
    posix_spawn_file_actions_addopen(&actions, 1, quiet_to, O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, quiet_to, O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays zero here, which asks the kernel to pick a free one at bind; getsockname then
  // reads back which it was.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool port_open(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Takes numeric IPv4 addresses only and resolves no names, which is why DevService probes its
  // bind address and not "localhost".
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Reads to the end of the stream without asking for a size, so it also works for /proc files. A
// file that cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Takes a copy because it sorts. An even count averages the middle two: 4, 1, 3, 2 sorts to 1, 2,
// 3, 4 and gives 2.5. No values give 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

DevService::DevService(const fs::path& scratch, ServiceSite site) : site_(std::move(site)) {
  // The port is settled before the client port, which copies it, and both before origin() is
  // handed to the child below.
  if (site_.port == 0) site_.port = free_port();
  if (site_.client_port == 0) site_.client_port = site_.port;
  auto certificate = net::testing::make_test_certificate();
  cert_ = scratch / "cert.pem";
  data_ = scratch / "data";
  std::ofstream(cert_) << certificate.cert_pem;
  std::ofstream(scratch / "key.pem") << certificate.key_pem;
  fs::create_directories(data_);
  // Nine arguments with the program's name, in the order serve_if_asked reads them. The namespace
  // is passed even when empty, since the child checks the count.
  pid_ = spawn({own_executable(), "--serve", data_.string(), std::to_string(site_.port), cert_.string(),
                (scratch / "key.pem").string(), site_.bind_address, origin(), site_.netns},
               (scratch / "devservice.log").c_str());
  // Waits up to about 10 s (200 times 50 ms) and goes on as soon as the service accepts a
  // connection.
  for (int i = 0; i < 200 && !port_open(site_.bind_address, site_.port); ++i) std::this_thread::sleep_for(50ms);
  if (!port_open(site_.bind_address, site_.port)) throw std::runtime_error("the development service did not start");
}

DevService::~DevService() {
  // The child waits for SIGTERM to stop. Waiting for its end means it no longer writes when the
  // scratch folder, declared earlier by the callers, is removed.
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::string DevService::origin() const {
  return "https://" + site_.client_host + ":" + std::to_string(site_.client_port);
}

double DevService::cpu_seconds() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or parentheses, so counting
  // starts after the last one. The first word read is then field 3, which is where the loop
  // begins. At 100 ticks a second, 200 user and 50 kernel ticks make 2.5 s.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int serve_if_asked(int argc, char** argv) {
  if (argc != 9 || std::string_view(argv[1]) != "--serve") return -1;
  const std::string data = argv[2], cert = argv[4], key = argv[5], bind_address = argv[6], origin = argv[7];
  const int port = std::atoi(argv[3]);
  const std::string netns = argv[8];
  // Before any thread exists: a namespace joined later would not hold the listener.
  if (!netns.empty()) {
    int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::perror("setns");
      return 1;
    }
    ::close(fd);
  }
  // Blocked before the service and server are built, because new threads inherit the mask.
  // Otherwise SIGTERM would end the process at once instead of waiting for serve_until_signal.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  devservice::ServiceOptions options;
  options.data_folder = data;
  devservice::Service service(options);
  devservice::register_upload_routes(service);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  service.install(server, origin);
  server.set_logger(nullptr);
  // Comes before the bind, where httplib creates the listening socket.
  devservice::listen_exclusively(server);
  // The parent does not see this status; it notices that the port never opens and throws.
  if (!server.bind_to_port(bind_address, port)) return 1;
  devservice::serve_until_signal(stop, service, server);
  return 0;
}

Measure curl_upload(const DevService& service, const fs::path& file, std::uint64_t size, int round) {
  // 24 hexadecimal digits and the terminating zero. Round 0 gives 23 zeros and a 1.
  char id_digits[25];
  std::snprintf(id_digits, sizeof id_digits, "%024x", round + 1);
  const std::string upload_id = "nat_" + std::string(id_digits);
  // The whole file goes as chunk 0 of 1. With --fail an HTTP error becomes a nonzero exit status,
  // which is checked below.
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
  const fs::path reply = service.data().parent_path() / "curl-reply.json";
  auto start = std::chrono::steady_clock::now();
  pid_t pid = spawn(argv, reply.c_str());
  int status = 0;
  rusage usage{};
  // Reaps curl and returns the usage of that child alone. The wall time therefore includes
  // starting the process and its TLS handshake.
  wait4(pid, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
  auto answer = parse_json(read_text(reply));
  // Removed each round because spawn appends: a second reply after the first would not parse as
  // JSON.
  fs::remove(reply);
  if (!answer || !answer->contains("file_id")) throw std::runtime_error("curl's upload was not stored");
  auto file_id = (*answer)["file_id"].get<std::string>();
  if (fs::file_size(service.data() / "files" / file_id) != size)
    throw std::runtime_error("curl's stored file has another size");
  remove_stored(service.data(), file_id);
  // The usage covers curl's whole life, so it is measured from zero.
  return measure_between(rusage{}, usage, seconds);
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
  // The certificate is made anew for each DevService, so the client has to be told to trust this
  // one.
  client.extra_trust_pem = read_text(service.cert());
  upload::UploadManagerOptions options;
  options.protocol.origin = service.origin();
  return upload::UploadManager::create(std::make_shared<upload::CacheQueueStorage>(*store),
                                       *net::HttpEngine::start(client), events, app_executors(), options);
}

namespace {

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
    // The list starts at field 3, so indexes 11 and 12 are fields 14 and 15, user and kernel
    // ticks. Shorter lines lack them.
    if (values.size() < 13) continue;
    std::printf("  thread %s %-16s user %.2f s kernel %.2f s\n", entry.path().filename().c_str(),
                stat.substr(stat.find('(') + 1, close - stat.find('(') - 1).c_str(), std::stod(values[11]) / tick,
                std::stod(values[12]) / tick);
  }
}

}  // namespace

Measure our_upload(const DevService& service, const fs::path& file, std::uint64_t size) {
  // Declared before the manager, which reports through it, so that it is destroyed after this
  // function's reference to the manager.
  upload::testing::RecordingEmitter events;
  auto manager = make_manager(service, events, service.data().parent_path() / "cache");
  // Taken once the manager exists, so opening the cache and starting the engine are not counted.
  // The figures cover every thread of this process, so nothing else should run in it meanwhile.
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
  // No end within the hour and an end other than completion both count as failure; the file id is
  // read only after this check.
  if (!end || end->name != "desktop://upload-complete") throw std::runtime_error("our upload failed");
  auto file_id = end->payload["fileId"].get<std::string>();
  if (fs::file_size(service.data() / "files" / file_id) != size)
    throw std::runtime_error("the stored file has another size");
  remove_stored(service.data(), file_id);
  return measure_between(before, after, seconds);
}

}  // namespace lumora::bench
