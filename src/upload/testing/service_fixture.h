#pragma once
// The development service's upload routes on a loopback HTTPS server in the test process,
// with an upload manager talking to it through the real engine. The server can be stopped
// and started again on the same port to play a service restart.

#include <memory>
#include <optional>

#include "net/testing/tls_test_server.h"
#include "tools/devservice/service.h"
#include "tools/devservice/upload_routes.h"
#include "upload/manager.h"
#include "upload/setup.h"
#include "upload/testing/upload_test_support.h"

namespace lumora::upload::testing {

inline constexpr const char* kNativeKey = "0123456789abcdef0123456789abcdef";

class ServiceFixture {
 public:
  explicit ServiceFixture(UploadManagerOptions options = {}, std::shared_ptr<QueueStorage> storage = nullptr)
      : certificate_(net::testing::make_test_certificate()) {
    devservice::ServiceOptions service_options;
    service_options.data_folder = data_.path();
    service_options.report_file = data_.path() / "report.jsonl";
    service_ = std::make_unique<devservice::Service>(service_options);
    devservice::register_upload_routes(*service_);
    start_server(0);

    // The client start-up builds, trusting this server's certificate.
    engine_ = *net::HttpEngine::start(upload_client_settings(certificate_.cert_pem));
    options.protocol.origin = server_->origin();
    storage_ = storage ? storage : std::make_shared<MemoryStorage>();
    manager_ = UploadManager::create(storage_, engine_, events_, pools_.executors(), std::move(options));
  }

  ~ServiceFixture() {
    if (manager_) manager_->cancel_all_uploads();
    // Tasks, engine completions and pool jobs hold the manager; it must go last here, not
    // on one of its own pool threads.
    for (int i = 0; i < 500 && manager_ && manager_.use_count() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    service_->stop();
    server_.reset();
  }

  void stop_server() { server_.reset(); }
  void start_server(int port) {
    server_ = std::make_unique<net::testing::TlsTestServer>(certificate_);
    service_->install(server_->http(), "https://localhost");
    server_->start(port);
    port_ = server_->port();
  }
  void restart_server() {
    stop_server();
    start_server(port_);
  }

  void add_fault(const std::string& json) {
    auto value = parse_json(json);
    ASSERT_TRUE(value) << json.substr(0, 200);
    auto rule = devservice::parse_fault_rule(*value);
    ASSERT_TRUE(rule) << rule.error();
    service_->faults().add(std::move(*rule));
  }
  std::uint64_t requests(const std::string& api) {
    auto counts = service_->request_counts();
    return counts.value("POST /?api=" + api, std::uint64_t{0});
  }
  // When the service received each of them, oldest first.
  std::vector<std::chrono::milliseconds> request_times(const std::string& api) {
    return service_->request_times("POST /?api=" + api);
  }

  // Enqueues one file; returns its queue id.
  std::string enqueue(const std::filesystem::path& path, const std::string& ns = "ns") {
    auto ids = manager_->enqueue_files({path}, "/Photos", kNativeKey, ns);
    EXPECT_TRUE(ids.has_value());
    return ids ? ids->front() : "";
  }

  // How many files the service has assembled so far.
  std::size_t assembled_files() const {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(data_.path() / "files", error);
         !error && it != std::filesystem::directory_iterator(); ++it)
      ++count;
    return count;
  }

  // SHA-256 of the file the service assembled for `file_id`.
  std::string stored_hash(const std::string& file_id) { return sha256_of_file(data_.path() / "files" / file_id); }

  UploadManager& manager() { return *manager_; }
  RecordingEmitter& events() { return events_; }
  const std::filesystem::path& scratch() const { return files_.path(); }
  std::shared_ptr<QueueStorage> storage() { return storage_; }
  std::shared_ptr<net::HttpEngine> engine() { return engine_; }
  std::string origin() const { return server_->origin(); }
  int port() const { return port_; }

 private:
  TestPools pools_;
  ScratchFolder data_;
  ScratchFolder files_;
  net::testing::TestCertificate certificate_;
  std::unique_ptr<devservice::Service> service_;
  std::unique_ptr<net::testing::TlsTestServer> server_;
  int port_ = 0;
  RecordingEmitter events_;
  std::shared_ptr<net::HttpEngine> engine_;
  std::shared_ptr<QueueStorage> storage_;
  std::shared_ptr<UploadManager> manager_;
};

}  // namespace lumora::upload::testing
