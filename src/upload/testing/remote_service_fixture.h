#pragma once
// An upload manager talking through the real engine to the Linux development service on
// loopback (net/testing/remote_service.h), for test programs that cannot run the service in
// their own process (the Windows ones under Wine). It offers what ServiceFixture offers,
// except stopping and restarting the service, which another process owns.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "net/testing/remote_service.h"
#include "upload/manager.h"
#include "upload/setup.h"
#include "upload/testing/upload_test_support.h"

namespace lumora::upload::testing {

inline constexpr const char* kRemoteNativeKey = "0123456789abcdef0123456789abcdef";

class RemoteServiceFixture {
 public:
  // The service starts each fixture without fault rules and with its request counts at 0.
  explicit RemoteServiceFixture(UploadManagerOptions options = {}) {
    auto service = net::testing::remote_service();
    if (!service) {
      ADD_FAILURE() << "no development service: LUMORA_TEST_SERVICE names no fixture folder";
      return;
    }
    service_ = std::move(*service);
    engine_ = *net::HttpEngine::start(upload_client_settings(service_.cert_pem));
    clear_service();
    options.protocol.origin = service_.origin;
    storage_ = std::make_shared<MemoryStorage>();
    manager_ = UploadManager::create(storage_, engine_, events_, pools_.executors(), std::move(options));
  }

  ~RemoteServiceFixture() {
    if (manager_) manager_->cancel_all_uploads();
    for (int i = 0; i < 500 && manager_ && manager_.use_count() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (engine_) clear_service();
  }

  void clear_service() {
    for (const char* path : {"/test/faults/clear", "/test/stats/clear"}) {
      auto result = net::testing::call(*engine_, net::testing::json_request(service_.origin + path, "{}"));
      EXPECT_TRUE(result && result->status == 200) << path;
    }
  }

  void add_fault(const std::string& json) {
    auto result = net::testing::call(*engine_, net::testing::json_request(service_.origin + "/test/faults", json));
    ASSERT_TRUE(result) << json.substr(0, 200);
    ASSERT_EQ(result->status, 200) << result->body;
  }

  std::uint64_t requests(const std::string& api) {
    auto result = net::testing::call(*engine_, net::get_request(service_.origin + "/test/stats"));
    if (!result || result->status != 200) {
      ADD_FAILURE() << "GET /test/stats failed";
      return 0;
    }
    auto stats = parse_json(result->body);
    if (!stats) return 0;
    return (*stats)["requests"].value("POST /?api=" + api, std::uint64_t{0});
  }

  std::string enqueue(const std::filesystem::path& path, const std::string& ns = "ns") {
    auto ids = manager_->enqueue_files({path}, "/Photos", kRemoteNativeKey, ns);
    EXPECT_TRUE(ids.has_value());
    return ids ? ids->front() : "";
  }

  // SHA-256 of the file the service assembled for `file_id` (its data folder is on this
  // machine's disk, which Wine shows as drive Z:).
  std::string stored_hash(const std::string& file_id) {
    return sha256_of_file(service_.data / "files" / file_id);
  }

  UploadManager& manager() { return *manager_; }
  RecordingEmitter& events() { return events_; }
  const std::filesystem::path& scratch() const { return files_.path(); }
  std::shared_ptr<net::HttpEngine> engine() { return engine_; }
  const net::testing::RemoteService& service() const { return service_; }

 private:
  TestPools pools_;
  ScratchFolder files_;
  net::testing::RemoteService service_;
  RecordingEmitter events_;
  std::shared_ptr<net::HttpEngine> engine_;
  std::shared_ptr<MemoryStorage> storage_;
  std::shared_ptr<UploadManager> manager_;
};

}  // namespace lumora::upload::testing
