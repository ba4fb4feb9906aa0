// The engine on the proxy the platform names: through a real tunnelling proxy to a real
// HTTPS server on loopback, and promptly to the network error when the proxy refuses or
// asks for credentials.
#include <gtest/gtest.h>

#include <future>

#include "net/http_engine.h"
#include "net/testing/connect_proxy.h"
#include "net/testing/tls_test_server.h"

namespace lumora::net {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<Response, TransportError>;

class ProxiedEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.http().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server_.start();
  }

  // An engine whose platform answers `proxies` for every address, counting the lookups.
  std::shared_ptr<HttpEngine> engine(std::vector<std::string> proxies, std::chrono::milliseconds keep = 30s) {
    ClientSettings settings;
    settings.user_agent = "Lumora Desktop/1.0.250";
    settings.extra_trust_pem = server_.cert_pem();
    // Far beyond what the tests wait: an end that comes sooner is the engine's own.
    settings.connect_timeout = 120s;
    settings.proxy_keep = keep;
    settings.find_proxies = [this, proxies](const std::string& url) -> std::expected<std::vector<std::string>, std::string> {
      std::lock_guard lock(mutex_);
      looked_up_.push_back(url);
      if (proxies.empty()) return std::unexpected("no answer");
      return proxies;
    };
    auto started = HttpEngine::start(settings);
    EXPECT_TRUE(started.has_value());
    return *started;
  }

  // The result, or a test failure when none came within 20 s.
  static std::optional<Result> run(HttpEngine& engine, const std::string& url) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    engine.submit(get_request(url), new_cancel_flag(), [promise](Result result) { promise->set_value(std::move(result)); });
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the request did not end";
      return std::nullopt;
    }
    return future.get();
  }

  std::vector<std::string> looked_up() {
    std::lock_guard lock(mutex_);
    return looked_up_;
  }

  std::string target() const { return "localhost:" + std::to_string(server_.port()); }
  std::string url() const { return server_.origin() + "/hello"; }

  testing::TlsTestServer server_;
  std::mutex mutex_;
  std::vector<std::string> looked_up_;
};

TEST_F(ProxiedEngineTest, ARequestTunnelsThroughTheProxyThePlatformNames) {
  testing::ConnectProxy proxy;
  auto http = engine({"http://127.0.0.1:" + std::to_string(proxy.port())});
  auto result = run(*http, url());
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ((*result)->status, 200);
  EXPECT_EQ((*result)->body, "hello");
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{target()});
  EXPECT_EQ(looked_up(), std::vector<std::string>{server_.origin() + "/"});
}

TEST_F(ProxiedEngineTest, CredentialsInTheProxyAddressAreOffered) {
  testing::ConnectProxy proxy("lumora:s3cret");
  auto http = engine({"http://lumora:s3cret@127.0.0.1:" + std::to_string(proxy.port())});
  auto result = run(*http, url());
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ((*result)->body, "hello");
}

TEST_F(ProxiedEngineTest, DirectOrNoAnswerConnectsWithoutTheProxy) {
  testing::ConnectProxy proxy;
  for (auto proxies : {std::vector<std::string>{"direct://"}, std::vector<std::string>{}}) {
    auto http = engine(proxies);
    auto result = run(*http, url());
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ((*result)->body, "hello");
  }
  EXPECT_TRUE(proxy.targets().empty());
}

// Neither waits for the engine's connect time-out (two minutes here).
TEST_F(ProxiedEngineTest, ARefusingProxyAndOneAskingForCredentialsEndWithNoResponse) {
  testing::ConnectProxy demanding("someone:else");
  for (auto proxy : {"http://127.0.0.1:" + std::to_string(testing::refused_port()),
                     "http://127.0.0.1:" + std::to_string(demanding.port())}) {
    SCOPED_TRACE(proxy);
    auto http = engine({proxy});
    auto result = run(*http, url());
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value()) << "status " << (*result)->status;
    EXPECT_EQ(result->error(), TransportError::NoResponse);
  }
  EXPECT_EQ(demanding.targets(), std::vector<std::string>{target()});
}

TEST_F(ProxiedEngineTest, AnAnswerServesItsOriginUntilItIsTooOld) {
  testing::ConnectProxy proxy;
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto kept = engine({address});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(*kept, url()));
  EXPECT_EQ(looked_up().size(), 1u);

  {
    std::lock_guard lock(mutex_);
    looked_up_.clear();
  }
  auto fresh = engine({address}, 0ms);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(*fresh, url()));
  EXPECT_EQ(looked_up().size(), 2u);
}

TEST_F(ProxiedEngineTest, CancelWhileTheLookupIsPendingEndsTheRequest) {
  std::promise<void> release;
  auto released = release.get_future().share();
  ClientSettings settings;
  settings.extra_trust_pem = server_.cert_pem();
  settings.find_proxies = [released](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
    released.wait();
    return std::vector<std::string>{"direct://"};
  };
  auto http = *HttpEngine::start(settings);
  auto cancel = new_cancel_flag();
  std::promise<Result> promise;
  http->submit(get_request(url()), cancel, [&](Result result) { promise.set_value(std::move(result)); });
  cancel->store(true);
  auto future = promise.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "a request waiting for its proxy ignored the cancel";
  EXPECT_EQ(future.get().error(), TransportError::Cancelled);
  release.set_value();
}

}  // namespace
}  // namespace lumora::net
