// The development service itself, over real HTTPS on loopback: fault switches, the report
// stream, signals and a clean stop. It runs on a port of its own, so it needs no lock.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/json.h"
#include "tests/e2e/process.h"

namespace lumora::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the service as a child process for each test and checks it from outside, through HTTPS
// answers, the report file and the exit status. The fixture prepares a temporary folder and a
// scenario file, starts the service on a port the kernel picked, and polls until it answers.
// Faults, counters and signals live in that process, so the order of requests within a test
// matters, while nothing carries over to the next test.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one, which getsockname then
  // reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

class Devservice : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a dropped connection must fail the request, not the test
    // A writable array, because mkdtemp replaces the X's in place; the folder's name is only known
    // afterwards.
    char pattern[] = "/tmp/lumora-devservice-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // service starts.
    std::ofstream(folder_ / "scenario.js") << "/* scenario marker */\n";
    port_ = free_port();
    std::string error;
    service_ = ChildProcess::start({.argv = {LUMORA_E2E_DEVSERVICE, "--port", std::to_string(port_), "--report-file",
                                             (folder_ / "reports.jsonl").string(), "--data", (folder_ / "data").string(),
                                             "--scenario", (folder_ / "scenario.js").string()},
                                    .env = {"PATH=/usr/bin:/bin"},
                                    .stderr_file = folder_ / "service.log"},
                                   &error);
    ASSERT_TRUE(service_) << error;
    // Up to 200 tries 25 ms apart, about 5 s of sleeping; a refused connection yields an empty
    // result and counts as not ready yet.
    for (int i = 0; i < 200 && !client()->Get("/test/stats"); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(client()->Get("/test/stats")) << "the devservice did not answer on port " << port_;
  }

  void TearDown() override {
    // The process handle goes first, since the service keeps its log, reports and data in the
    // folder removed next.
    service_.reset();
    fs::remove_all(folder_);
  }

  // Each call makes a new client, so a dropped connection or a blocked wait cannot affect another
  // request. The host is a name, not an address, because the certificate is verified against it.
  std::unique_ptr<httplib::SSLClient> client() {
    auto client = std::make_unique<httplib::SSLClient>("localhost", port_);
    client->set_ca_cert_path(LUMORA_E2E_DEV_CERT);
    client->enable_server_certificate_verification(true);
    // Must outlast the longest wait expected to succeed, the 20000 ms one in the signal test.
    client->set_read_timeout(30s);
    return client;
  }

  // Gives -1 when no answer came, so a comparison with a status fails instead of dereferencing an
  // empty result.
  int post(const std::string& path, const std::string& body) {
    auto answer = client()->Post(path, body, "application/json");
    return answer ? answer->status : -1;
  }

  std::vector<Json> report_lines() {
    std::ifstream in(folder_ / "reports.jsonl");
    std::vector<Json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  fs::path folder_;
  int port_ = 0;
  std::optional<ChildProcess> service_;
};

TEST_F(Devservice, FaultRulesActOnMatchingRequestsInOrderUntilUsedUp) {
  EXPECT_EQ(post("/test/faults", R"({"path":"/app","status":418,"stauts":503})"), 400) << "a misspelt switch";
  EXPECT_EQ(client()->Get("/test/faults")->body, "[]") << "nothing is added from a refused request";

  // The second rule gives no count and is spent after one use: with skip 1, the first GET of /app
  // passes, the second is dropped and the third passes again.
  ASSERT_EQ(post("/test/faults", R"([{"method":"POST","path":"/","api":"upload_status","status":503,"body":"busy","count":2},
                                     {"path":"/app","skip":1,"drop":true}])"),
            200);
  for (int i = 0; i < 2; ++i) {
    auto answer = client()->Post("/?api=upload_status", "{}", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, "busy");
  }
  auto third = client()->Post("/?api=upload_status", "{}", "application/json");
  ASSERT_TRUE(third);
  EXPECT_NE(third->status, 503) << "the rule was for two requests";

  EXPECT_EQ(client()->Get("/app")->status, 200) << "skipped";
  EXPECT_FALSE(client()->Get("/app")) << "a dropped answer never completes";
  EXPECT_EQ(client()->Get("/app")->status, 200) << "used up";

  ASSERT_EQ(post("/test/faults", R"({"path":"/app","delay_ms":200})"), 200);
  EXPECT_EQ(client()->Get("/app")->status, 200) << "a delay alone still answers";

  auto counts = Json::parse(client()->Get("/test/stats")->body)["requests"];
  // Requests answered by a fault count too: two 503s and the third POST make 3. The four GETs of
  // /app include the dropped one.
  EXPECT_EQ(counts["POST /?api=upload_status"], 3);
  EXPECT_EQ(counts["GET /app"], 4);
}

TEST_F(Devservice, ReportsBecomeJsonLinesAndSignalsReleaseWaiters) {
  httplib::Headers from_page = {{"Origin", "https://localhost:" + std::to_string(port_)}};
  auto reported = client()->Post("/test/report", from_page, R"({"type":"probe","value":[1,2]})", "text/plain");
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->status, 200);
  EXPECT_EQ(post("/test/report", "not json"), 400);
  auto lines = report_lines();
  // Still one line, so the refused body left no trace in the file.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], Json::parse(R"({"kind":"report","origin":"https://localhost:)" + std::to_string(port_) +
                                  R"(","data":{"type":"probe","value":[1,2]}})"));

  EXPECT_EQ(client()->Get("/test/wait?name=early&timeout_ms=50")->status, 408);
  // Needs its own thread, as the request blocks until the signal is posted below.
  auto waiter = std::async(std::launch::async, [this] { return client()->Get("/test/wait?name=go&timeout_ms=20000"); });
  // Gives the waiter time to arrive, so that the signal releases a pending request; one given
  // earlier would also answer 200.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(post("/test/signal", R"({"name":"go"})"), 200);
  auto released = waiter.get();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->status, 200);
  EXPECT_EQ(client()->Get("/test/wait?name=go&timeout_ms=50")->status, 200) << "a signal stays given";
}

TEST_F(Devservice, PagesCarryAPolicyAndTheScenario) {
  auto app = client()->Get("/app");
  ASSERT_TRUE(app);
  EXPECT_NE(app->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  EXPECT_NE(app->body.find("<script src=\"/test/scenario.js\">"), std::string::npos);
  EXPECT_EQ(client()->Get("/test/scenario.js")->body, "/* scenario marker */\n");
  auto root = client()->Get("/");
  ASSERT_TRUE(root);
  // The redirect itself is visible because httplib does not follow it unless told to.
  EXPECT_EQ(root->status, 302);
  EXPECT_EQ(root->get_header_value("Location"), "/app");
  EXPECT_EQ(client()->Get("/?api=no_such_api")->status, 404);
}

TEST_F(Devservice, StopsCleanlyOnSigtermWhileARequestWaits) {
  // The 60 s wait is far longer than the 15 s allowed for stopping, so the service cannot pass by
  // letting the request run out first.
  auto waiter = std::async(std::launch::async, [this] { return client()->Get("/test/wait?name=never&timeout_ms=60000"); });
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::kill(service_->pid(), SIGTERM), 0);
  auto status = service_->wait_for(15s);
  ASSERT_TRUE(status) << "still running after SIGTERM";
  // Checking for a normal exit with code 0 tells a handled SIGTERM from a process simply killed by
  // it.
  EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
  // Only joins the thread; whether the interrupted request got an answer is left open.
  waiter.get();
}

}  // namespace
}  // namespace lumora::e2e
