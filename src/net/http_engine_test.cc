// The engine against a real HTTPS server on loopback.
#include "net/http_engine.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>
#include <set>

#include "net/testing/tls_test_server.h"

namespace lumora::net {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<Response, TransportError>;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& http = server_.http();
    http.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      std::string out = req.get_header_value("User-Agent") + "\n" +
                        req.get_header_value("Content-Type") + "\n" +
                        req.get_header_value("X-Test") + "\n" + req.body;
      res.set_content(out, "text/plain");
    });
    http.Post("/parts", [](const httplib::Request&, httplib::Response& res,
                           const httplib::ContentReader& read) {
      // Part names in wire order, then the file part's name, size and bytes.
      std::string names, filename, file;
      std::string* current = nullptr;
      read(
          [&](const httplib::MultipartFormData& part) {
            names += part.name + ",";
            if (!part.filename.empty()) filename = part.filename;
            current = part.name == "chunk" ? &file : nullptr;
            return true;
          },
          [&](const char* data, std::size_t size) {
            if (current) current->append(data, size);
            return true;
          });
      bool same = true;
      for (std::size_t i = 0; i < file.size(); ++i)
        same = same && static_cast<unsigned char>(file[i]) == static_cast<unsigned char>(i * 7);
      res.set_content(names + "|" + filename + "|" + std::to_string(file.size()) + (same ? "|same" : "|differs"),
                      "text/plain");
    });
    http.Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
    });
    http.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= 300'000) {
          sink.done();
          return true;
        }
        std::string piece(100'000, 'y');
        sink.write(piece.data(), piece.size());
        return true;
      });
    });
    http.Get("/peer-port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    http.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    http.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(3s);
      res.set_content("late", "text/plain");
    });
    http.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "text/plain", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;  // the connection drops after the first bytes
        sink.write("partial", 7);
        return true;
      });
    });
    // Shorter than the pause of the idle-connection test, as servers close idle ones.
    http.set_keep_alive_timeout(1);
    server_.start();
  }

  std::shared_ptr<HttpEngine> engine(bool trust_server = true) {
    ClientSettings settings;
    settings.user_agent = "Lumora Desktop/1.0.250";
    if (trust_server) settings.extra_trust_pem = server_.cert_pem();
    auto started = HttpEngine::start(settings);
    EXPECT_TRUE(started.has_value());
    return *started;
  }

  static Result run(HttpEngine& engine, Request request, CancelFlag cancel = new_cancel_flag()) {
    std::promise<Result> promise;
    engine.submit(std::move(request), cancel, [&](Result result) { promise.set_value(std::move(result)); });
    return promise.get_future().get();
  }

  testing::TlsTestServer server_;
};

TEST_F(EngineTest, FormBodyCarriesUserAgentHeadersAndEncodedFields) {
  auto http = engine();
  Request request{server_.origin() + "/echo", {{"X-Test", "yes"}},
                  FormBody{{{"upload_id", "nat_1"}, {"native_key", "a b"}}}};
  auto result = run(*http, request);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body,
            "Lumora Desktop/1.0.250\napplication/x-www-form-urlencoded\nyes\nupload_id=nat_1&native_key=a+b");
}

TEST_F(EngineTest, MultipartSendsPartsInOrderAndTheFileBytesUnchanged) {
  auto http = engine();
  std::vector<std::uint8_t> data(3 * 1024 * 1024 + 5);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto bytes = share_bytes(std::move(data));
  MultipartBody body{{file_part("chunk", bytes, "photo \"1\".jpg"), text_part("upload_id", "nat_1"),
                      text_part("chunk_index", "0")}};
  auto result = run(*http, Request{server_.origin() + "/parts", {}, body});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->body, "chunk,upload_id,chunk_index,|photo %221%22.jpg|3145733|same");
}

TEST_F(EngineTest, ReplyLimitAcceptsExactlyTheLimit) {
  auto http = engine();
  struct Case {
    std::size_t size;
    BodyState state;
  };
  for (auto c : {Case{1 << 20, BodyState::Complete}, Case{(1 << 20) + 1, BodyState::OverLimit}}) {
    auto result = run(*http, get_request(server_.origin() + "/sized?n=" + std::to_string(c.size)));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->body_state, c.state) << c.size;
    EXPECT_LE(result->body.size(), std::size_t{1} << 20);
  }
}

TEST_F(EngineTest, BodyPiecesAreReportedWithTheDeclaredLengthOnlyForSuccessfulReplies) {
  auto http = engine();
  struct Case {
    std::string path;
    std::optional<std::uint64_t> declared;
    std::size_t reported;  // bytes told to on_body
  };
  for (const auto& c : {Case{"/sized?n=700000", 700000, 700000}, Case{"/chunked", std::nullopt, 300000},
                        Case{"/missing", std::nullopt, 0}}) {
    SCOPED_TRACE(c.path);
    std::size_t total = 0;
    std::vector<std::optional<std::uint64_t>> lengths;
    Request request = get_request(server_.origin() + c.path);
    request.on_body = [&](std::size_t length, std::optional<std::uint64_t> declared) {
      total += length;
      lengths.push_back(declared);
    };
    auto result = run(*http, std::move(request));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(total, c.reported);
    if (c.reported > 0) {
      EXPECT_EQ(total, result->body.size());
    }
    for (const auto& declared : lengths) EXPECT_EQ(declared, c.declared);
  }
}

TEST_F(EngineTest, ConnectionDroppedAfterStatusIsABrokenBody) {
  auto http = engine();
  auto result = run(*http, get_request(server_.origin() + "/broken"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body_state, BodyState::Broken);
}

TEST_F(EngineTest, FailuresBeforeAnyReplyAreNoResponse) {
  // The server's certificate is not trusted without the extra PEM: verification stays on.
  auto untrusting = engine(false);
  EXPECT_EQ(run(*untrusting, get_request(server_.origin() + "/sized?n=1")).error(), TransportError::NoResponse);
  auto http = engine();
  int closed_port = server_.port();
  server_.stop();
  EXPECT_EQ(run(*http, get_request("https://localhost:" + std::to_string(closed_port) + "/")).error(),
            TransportError::NoResponse);
}

// Every peer speaks https: an address of another scheme is not even connected to.
TEST_F(EngineTest, OnlyHttpsIsSpoken) {
  httplib::Server plain;
  std::atomic<int> served{0};
  plain.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("plain", "text/plain");
  });
  const int port = plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { plain.listen_after_bind(); });
  // stop() before the loop runs would leave it serving for ever.
  while (!plain.is_running()) std::this_thread::sleep_for(1ms);
  auto http = engine();
  const auto result = run(*http, get_request("http://127.0.0.1:" + std::to_string(port) + "/"));
  plain.stop();
  serving.join();
  ASSERT_FALSE(result.has_value()) << result->body;
  EXPECT_EQ(result.error(), TransportError::NoResponse);
  EXPECT_EQ(served.load(), 0);
}

TEST_F(EngineTest, TrustsTheSystemCertificateFolder) {
  // A certificate in the hashed system folder is trusted without any extra setting; the
  // folder is named by SSL_CERT_DIR here so that the test need not touch the real one.
  std::string folder = (std::filesystem::temp_directory_path() / ("lumora-certs-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(folder);
  BIO* bio = BIO_new_mem_buf(server_.cert_pem().data(), static_cast<int>(server_.cert_pem().size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  std::ofstream(std::filesystem::path(folder) / name) << server_.cert_pem();
  setenv("SSL_CERT_DIR", folder.c_str(), 1);
  auto http = engine(false);
  auto result = run(*http, get_request(server_.origin() + "/sized?n=3"));
  unsetenv("SSL_CERT_DIR");
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->body, "xxx");
}

TEST_F(EngineTest, RejectsATrustSettingWithoutCertificate) {
  ClientSettings settings;
  settings.extra_trust_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(HttpEngine::start(settings).error(), EngineError::BadTrustCert);
}

TEST_F(EngineTest, CancelEndsAWaitingRequestAndATimerBeforeTheyWouldFinish) {
  auto http = engine();
  // Completions are recorded in arrival order; the cancelled ones must come before a
  // one-second marker timer that nobody cancels, though the slow reply takes 3 s and the
  // cancelled timer 8 s.
  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<void> all_done;
  int remaining = 3;
  auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
    if (--remaining == 0) all_done.set_value();
  };
  auto cancel = new_cancel_flag();
  http->submit(get_request(server_.origin() + "/slow"), cancel, [&](Result result) {
    record(!result && result.error() == TransportError::Cancelled ? "request-cancelled" : "request-finished");
  });
  http->after(8s, cancel, [&](bool cancelled) { record(cancelled ? "timer-cancelled" : "timer-fired"); });
  std::this_thread::sleep_for(300ms);
  cancel->store(true);
  http->after(1s, new_cancel_flag(), [&](bool cancelled) { record(cancelled ? "marker-cancelled" : "marker"); });
  all_done.get_future().wait();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[2], "marker");
  EXPECT_TRUE(std::is_permutation(order.begin(), order.begin() + 2,
                                  std::vector<std::string>{"request-cancelled", "timer-cancelled"}.begin()));
  EXPECT_EQ(http->open_count(), 0u);
}

// The engine refuses libcurl's silent replay of a request that got no answer, but not the
// reuse of connections: requests one after another still share one.
TEST_F(EngineTest, RequestsOneAfterAnotherShareAConnection) {
  auto http = engine();
  std::set<std::string> ports;
  for (int i = 0; i < 3; ++i) {
    auto result = run(*http, get_request(server_.origin() + "/peer-port"));
    ASSERT_TRUE(result.has_value());
    ports.insert(result->body);
  }
  EXPECT_EQ(ports.size(), 1u);
}

// A connection the server has closed while it sat idle is not used again: the request
// after the pause gets its answer on a new connection instead of none.
TEST_F(EngineTest, RequestAfterTheServerClosedTheIdleConnectionIsAnswered) {
  auto http = engine();
  auto first = run(*http, get_request(server_.origin() + "/peer-port"));
  ASSERT_TRUE(first.has_value());
  std::this_thread::sleep_for(2500ms);
  auto second = run(*http, get_request(server_.origin() + "/peer-port"));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->body, first->body);
}

TEST_F(EngineTest, ManyTransfersShareTheOneEngine) {
  auto http = engine();
  constexpr int kCount = 40;
  std::atomic<int> ok{0};
  std::promise<void> done;
  std::atomic<int> left{kCount};
  for (int i = 0; i < kCount; ++i) {
    http->submit(get_request(server_.origin() + "/sized?n=" + std::to_string(i)), new_cancel_flag(),
                 [&, i](Result result) {
                   if (result && result->body.size() == static_cast<std::size_t>(i)) ++ok;
                   if (--left == 0) done.set_value();
                 });
  }
  done.get_future().wait();
  EXPECT_EQ(ok.load(), kCount);
}

}  // namespace
}  // namespace lumora::net
