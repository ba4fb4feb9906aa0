// The queue against a killed upload process: the process that runs the upload manager is
// killed (SIGKILL) while a folder of files uploads, started again and asked to resume.
// Every file must reach the development service exactly once, and nothing stay queued.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "cache/testing/test_support.h"
#include "net/testing/tls_test_server.h"
#include "tools/devservice/service.h"
#include "tools/devservice/upload_routes.h"
#include "upload/cache_queue_storage.h"
#include "upload/testing/upload_test_support.h"

extern char** environ;

namespace lumora::upload {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts the worker with its output in `log`; -1 when it could not start.
pid_t start_worker(std::vector<std::string> args, const fs::path& log) {
  args.insert(args.begin(), LUMORA_UPLOAD_CRASH_WORKER);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// How many files the service assembled under each name.
std::map<std::string, int> assembled_by_name(const fs::path& data) {
  std::map<std::string, int> names;
  std::error_code error;
  for (auto it = fs::directory_iterator(data / "files", error); !error && it != fs::directory_iterator(); ++it) {
    if (it->path().extension() != ".json") continue;
    auto meta = parse_json(read_text(it->path()));
    if (meta && meta->contains("name")) ++names[(*meta)["name"].get<std::string>()];
  }
  return names;
}

TEST(UploadCrash, AKilledUploadResumesWithEveryFileStoredOnceAndNothingLeftQueued) {
  testing::ScratchFolder data, scratch;
  devservice::ServiceOptions service_options;
  service_options.data_folder = data.path();
  devservice::Service service(service_options);
  devservice::register_upload_routes(service);
  const auto certificate = net::testing::make_test_certificate();
  net::testing::TlsTestServer server(certificate);
  service.install(server.http(), "https://localhost");
  server.start();
  struct StopFirst {  // the service lets go of its requests before the server goes
    devservice::Service& service;
    ~StopFirst() { service.stop(); }
  } stop_first{service};
  const fs::path cert = scratch.path() / "cert.pem";
  std::ofstream(cert) << certificate.cert_pem;
  const fs::path cache = scratch.path() / "cache";

  constexpr int kFiles = 240;
  std::vector<std::string> start = {cache.string(), server.origin(), cert.string(), "start"};
  fs::create_directories(scratch.path() / "photos");
  for (int i = 0; i < kFiles; ++i)
    start.push_back(testing::write_test_file(scratch.path() / "photos" / ("photo-" + std::to_string(i) + ".jpg"),
                                             2048 + i, static_cast<std::uint32_t>(i + 1))
                        .string());

  // Killed with a third of the folder stored: files end every few milliseconds then, so
  // some have ended since the queue was last written.
  pid_t worker = start_worker(start, scratch.path() / "start.log");
  ASSERT_GT(worker, 0);
  std::size_t at_kill = 0;
  for (int i = 0; i < 6000 && (at_kill = assembled_by_name(data.path()).size()) < kFiles / 3; ++i)
    std::this_thread::sleep_for(5ms);
  ::kill(worker, SIGKILL);
  int status = 0;
  ::waitpid(worker, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the worker ended before it was killed: " << read_text(scratch.path() / "start.log");
  ASSERT_LT(at_kill, static_cast<std::size_t>(kFiles)) << "nothing was left to resume";
  // Chunks whose whole body arrived before the kill are still assembled by the service.
  std::size_t stored_before_resume = 0;
  for (std::size_t seen = SIZE_MAX; seen != stored_before_resume;) {
    seen = stored_before_resume;
    std::this_thread::sleep_for(300ms);
    stored_before_resume = assembled_by_name(data.path()).size();
  }
  const auto chunks_before_resume = service.request_counts().value("POST /?api=upload_chunk", std::uint64_t{0});

  worker = start_worker({cache.string(), server.origin(), cert.string(), "resume"}, scratch.path() / "resume.log");
  ASSERT_GT(worker, 0);
  ASSERT_EQ(::waitpid(worker, &status, 0), worker);
  const std::string resumed = read_text(scratch.path() / "resume.log");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << resumed;
  EXPECT_NE(resumed.find("failed 0\n"), std::string::npos) << resumed;

  // Every file once: none lost with the killed process, none sent again by the resumed one.
  const auto names = assembled_by_name(data.path());
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kFiles));
  for (const auto& [name, count] : names) EXPECT_EQ(count, 1) << name;
  // Each file is one chunk: the resumed process sent only what the service did not hold.
  const auto chunks = service.request_counts().value("POST /?api=upload_chunk", std::uint64_t{0});
  EXPECT_EQ(chunks - chunks_before_resume, kFiles - stored_before_resume) << resumed;

  // Nothing stays queued once the resumed process ended as the application ends.
  auto store = cache::open_store(cache, cache::OpenOptions{cache::testing::fake_protector()});
  ASSERT_TRUE(store);
  auto queue = CacheQueueStorage(*store).read("photos");
  ASSERT_TRUE(queue && *queue);
  EXPECT_EQ(**queue, "[]");
  // What the kill cost: items that had ended but came back, answered by the service's status.
  std::printf("killed with %zu of %d stored; the resumed process %s", stored_before_resume, kFiles, resumed.c_str());
}

}  // namespace
}  // namespace lumora::upload
