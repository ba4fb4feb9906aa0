// The engine as the Windows build makes it (libcurl over Schannel), under Wine, against the
// Linux development service on loopback over real TLS: trust, the https-only rule, the reply
// limit, broken replies, no silent replay and cancellation.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <future>

#include "core/json.h"
#include "net/http_engine.h"
#include "net/testing/remote_service.h"

namespace lumora::net {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::json_request;

// A certificate for "localhost" whose key nobody kept: trusting it trusts no real server.
constexpr const char* kUnrelatedCertificate = R"(-----BEGIN CERTIFICATE-----
MIIB2DCCAX+gAwIBAgIUMnB6rqMH8yRzgMnfCk9k8O7Lo7gwCgYIKoZIzj0EAwIw
NjE0MDIGA1UEAwwrTHVtb3JhIHRlc3QgY2VydGlmaWNhdGUgdHJ1c3RlZCBmb3Ig
bm90aGluZzAgFw0yNjEyMTUxNzU2NTZaGA8yMTI2MTEyMTE3NTY1NlowNjE0MDIG
A1UEAwwrTHVtb3JhIHRlc3QgY2VydGlmaWNhdGUgdHJ1c3RlZCBmb3Igbm90aGlu
ZzBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABG39QDDrOgNuyLwLkHhtf9XFJULK
qcQNxiLpZqzuHfji70guqaRKaWjNCWKRJEO1FikiZ8YYPLdYiTmVJXMPkc6jaTBn
MB0GA1UdDgQWBBTso4QhD4yLyC098KpwYJm7iP4LGzAfBgNVHSMEGDAWgBTso4Qh
D4yLyC098KpwYJm7iP4LGzAPBgNVHRMBAf8EBTADAQH/MBQGA1UdEQQNMAuCCWxv
Y2FsaG9zdDAKBggqhkjOPQQDAgNHADBEAiAWeu4CIqq4UwtaFn/bIWN570gaUZBq
OATAeDO7rbUNnwIgfKUghIZOzVD9OXrl7CqxhYzh89rg724mplXyz28l8BQ=
-----END CERTIFICATE-----
)";

bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class WindowsEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = testing::remote_service();
    ASSERT_TRUE(found) << "LUMORA_TEST_SERVICE names no development service";
    service_ = std::move(*found);
  }
  void TearDown() override {
    if (!service_.origin.empty()) call(*engine(), json_request(service_.origin + "/test/faults/clear", "{}"));
  }

  std::shared_ptr<HttpEngine> engine(std::string extra_trust_pem) {
    ClientSettings settings;
    settings.user_agent = "Lumora Desktop/1.0.250";
    settings.extra_trust_pem = std::move(extra_trust_pem);
    auto started = HttpEngine::start(settings);
    EXPECT_TRUE(started.has_value());
    return started ? *started : nullptr;
  }
  std::shared_ptr<HttpEngine> engine() { return engine(service_.cert_pem); }

  void add_fault(HttpEngine& http, const std::string& rule) {
    auto added = call(http, json_request(service_.origin + "/test/faults", rule));
    ASSERT_TRUE(added);
    ASSERT_EQ(added->status, 200) << added->body;
  }
  std::uint64_t count(HttpEngine& http, const std::string& key) {
    auto stats = call(http, get_request(service_.origin + "/test/stats"));
    if (!stats || stats->status != 200) return 0;
    auto json = parse_json(stats->body);
    return json ? (*json)["requests"].value(key, std::uint64_t{0}) : 0;
  }

  testing::RemoteService service_;
};

TEST_F(WindowsEngineTest, TrustsTheDevelopmentCertificateGivenToIt) {
  auto result = call(*engine(), get_request(service_.origin + "/test/stats"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 200);
  EXPECT_TRUE(parse_json(result->body)) << result->body;
}

// With extra certificates libcurl checks the chain itself, against the system's roots and
// those certificates only: one that is not the server's trusts nothing more.
TEST_F(WindowsEngineTest, AnUnrelatedExtraCertificateDoesNotTrustTheServer) {
  auto http = engine(kUnrelatedCertificate);
  auto result = call(*http, get_request(service_.origin + "/test/stats"));
  ASSERT_FALSE(result.has_value()) << result->status;
  EXPECT_EQ(result.error(), TransportError::NoResponse);
}

// A root added to the machine's store counts beside the extra certificates, as the system
// store does on Linux: the engine's CA blob starts with the system's roots.
TEST_F(WindowsEngineTest, RootsOfTheSystemStoreAreTrustedBesideTheExtraCertificate) {
  const std::string& pem = service_.cert_pem;
  DWORD size = 0;
  ASSERT_TRUE(CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                   &size, nullptr, nullptr));
  std::vector<BYTE> der(size);
  ASSERT_TRUE(CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                   der.data(), &size, nullptr, nullptr));
  // The machine's store, not the user's: Windows asks the user before a root joins theirs.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (store == nullptr) GTEST_SKIP() << "the machine's root store needs an administrator";
  PCCERT_CONTEXT added = nullptr;
  if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                        &added)) {
    CertCloseStore(store, 0);
    GTEST_SKIP() << "the machine's root store needs an administrator";
  }
  // Wine's root store is the host's certificates, put together afresh whenever it is opened:
  // a root added to it is gone at the next opening, so nothing can be trusted this way.
  HCERTSTORE reopened = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                      CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"ROOT");
  PCCERT_CONTEXT found = reopened ? CertFindCertificateInStore(reopened, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                               added, nullptr)
                                  : nullptr;
  const bool kept = found != nullptr;
  if (found) CertFreeCertificateContext(found);
  if (reopened) CertCloseStore(reopened, 0);
  std::expected<Response, TransportError> result = std::unexpected(TransportError::NoResponse);
  if (kept) result = call(*engine(kUnrelatedCertificate), get_request(service_.origin + "/test/stats"));
  CertDeleteCertificateFromStore(added);  // frees `added`
  CertCloseStore(store, 0);
  if (!kept) {
    ASSERT_TRUE(running_under_wine()) << "a root added to the machine's store was not kept";
    GTEST_SKIP() << "Wine keeps no root added to its store (it holds the host's certificates only)";
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 200);
}

// Without extra certificates Schannel checks the chain against the system store itself.
TEST_F(WindowsEngineTest, WithoutExtraCertificatesAnUntrustedServerIsRefused) {
  if (running_under_wine())
    GTEST_SKIP() << "Wine's Schannel does not check the server's chain when asked to "
                    "(SCH_CRED_AUTO_CRED_VALIDATION) and accepts any certificate; Windows refuses one "
                    "that no root of its store vouches for. Under Wine only libcurl's own check, made "
                    "when extra certificates are given, is seen to refuse.";
  auto result = call(*engine(""), get_request(service_.origin + "/test/stats"));
  ASSERT_FALSE(result.has_value()) << result->status;
  EXPECT_EQ(result.error(), TransportError::NoResponse);
}

TEST_F(WindowsEngineTest, RejectsATrustSettingWithoutCertificate) {
  ClientSettings settings;
  settings.extra_trust_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(HttpEngine::start(settings).error(), EngineError::BadTrustCert);
}

// The service answers plain http on another port; the engine does not even connect there.
// (Requests to /test/ paths are counted but never made to fail.)
TEST_F(WindowsEngineTest, OnlyHttpsIsSpoken) {
  ASSERT_FALSE(service_.plain_origin.empty());
  auto http = engine();
  const auto before = count(*http, "GET /test/params");
  auto result = call(*http, get_request(service_.plain_origin + "/test/params"));
  ASSERT_FALSE(result.has_value()) << result->body;
  EXPECT_EQ(result.error(), TransportError::NoResponse);
  EXPECT_EQ(count(*http, "GET /test/params"), before);
}

TEST_F(WindowsEngineTest, NothingListeningIsNoResponse) {
  // A port that was free a moment ago.
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  closesocket(probe);
  WSACleanup();
  auto result = call(*engine(), get_request("https://localhost:" + std::to_string(port) + "/"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), TransportError::NoResponse);
}

TEST_F(WindowsEngineTest, ReplyLimitAcceptsExactlyTheLimit) {
  auto http = engine();
  struct Case {
    std::size_t size;
    BodyState state;
  };
  for (auto c : {Case{1 << 20, BodyState::Complete}, Case{(1 << 20) + 1, BodyState::OverLimit}}) {
    const std::string path = "/sized-" + std::to_string(c.size);
    add_fault(*http, to_json_text(Json{{"path", path}, {"status", 200}, {"body", std::string(c.size, 'x')}}));
    auto result = call(*http, get_request(service_.origin + path));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->body_state, c.state) << c.size;
    EXPECT_LE(result->body.size(), std::size_t{1} << 20);
  }
}

TEST_F(WindowsEngineTest, ConnectionDroppedAfterStatusIsABrokenBody) {
  auto http = engine();
  add_fault(*http, R"({"path":"/engine-test","drop":true})");
  auto result = call(*http, get_request(service_.origin + "/engine-test"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 503);
  EXPECT_EQ(result->body_state, BodyState::Broken);
}

// A request that gets no answer on a connection already used is not sent again by libcurl
// on a new one: the service sees it once, and the caller decides about retries.
TEST_F(WindowsEngineTest, ARequestWithoutAnswerOnAReusedConnectionIsNotReplayed) {
  auto http = engine();
  add_fault(*http, R"({"path":"/engine-test","reset":true,"always":true})");
  const auto before = count(*http, "GET /engine-test");  // leaves its connection open
  auto result = call(*http, get_request(service_.origin + "/engine-test"));
  ASSERT_FALSE(result.has_value()) << result->status;
  EXPECT_EQ(result.error(), TransportError::NoResponse);
  EXPECT_EQ(count(*http, "GET /engine-test"), before + 1);
}

TEST_F(WindowsEngineTest, CancelEndsAWaitingRequest) {
  auto http = engine();
  add_fault(*http, R"({"path":"/engine-test","delay_ms":10000})");
  auto cancel = new_cancel_flag();
  std::promise<std::expected<Response, TransportError>> promise;
  http->submit(get_request(service_.origin + "/engine-test"), cancel,
               [&](std::expected<Response, TransportError> result) { promise.set_value(std::move(result)); });
  std::this_thread::sleep_for(300ms);
  cancel->store(true);
  auto result = promise.get_future().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), TransportError::Cancelled);
  EXPECT_EQ(http->open_count(), 0u);
}

}  // namespace
}  // namespace lumora::net
