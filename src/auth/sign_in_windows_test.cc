// The sign-in attempt from the Windows build under Wine against the Linux development
// service's sign-in routes on loopback: the code exchange over real TLS through Schannel,
// the callback over Winsock. The scripted browser reads the sign-in page's redirect from
// the service's plain-HTTP port (the HTTP engine keeps no reply headers) and follows it to
// the listener. The failure table stays in the Linux test, which owns its service.
#include "auth/sign_in.h"

#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <thread>

#include "auth/testing/loopback_client.h"
#include "commands/fake_window.h"
#include "core/encoding.h"
#include "net/testing/remote_service.h"
#include "url/form.h"
#include "url/url.h"

namespace lumora::auth {
namespace {

using namespace std::chrono_literals;

// Keeps auth-status payloads in arrival order and drops other events, so a test can compare the
// complete list. statuses() copies under the same lock that emit() takes.
class Events final : public host::EventEmitter {
 public:
  bool emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    if (event == kAuthStatusEvent) statuses_.push_back(payload.get<std::string>());
    return true;
  }
  std::vector<std::string> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> statuses_;
};

// One plain HTTP/1.1 GET over a loopback socket; the whole answer, headers included.
std::string plain_get(std::uint16_t port, const std::string& target) {
  const SocketHandle connection = testing::connect_to(port);
  // The empty answer needs no special handling in visit(): it does not start with a 302 status
  // line, so the visit ends there.
  if (connection == kNoSocket) return {};
  // "Connection: close" is required, because read_to_end returns only when the peer closes; on a
  // connection kept alive it would go on waiting after the answer had arrived.
  testing::send_bytes(connection, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                      "\r\nConnection: close\r\n\r\n");
  std::string answer = testing::read_to_end(connection);
  testing::close_connection(connection);
  return answer;
}

// Returns the first matching header's value without its leading spaces. Only the header's own name
// is lowered, so `name` must be passed in lower case.
std::optional<std::string> header_value(const std::string& answer, std::string_view name) {
  // The blank line bounds the search, so text in the body is never taken for a header.
  const auto end = answer.find("\r\n\r\n");
  std::size_t at = answer.find("\r\n");
  // `at` rests on the line break before the line to read. In "HTTP/1.1 302 Found", a break,
  // "Location: x" and a blank line, it starts at 18, reads 11 characters from 20, then moves to
  // 31, which equals `end` and stops the loop.
  while (at != std::string::npos && at < end) {
    const auto next = answer.find("\r\n", at + 2);
    const std::string line = answer.substr(at + 2, next - at - 2);
    const auto colon = line.find(':');
    std::string key = line.substr(0, colon == std::string::npos ? 0 : colon);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char above 127 may have.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (colon != std::string::npos && key == name)
      return line.substr(line.find_first_not_of(' ', colon + 1));
    at = next;
  }
  return std::nullopt;
}

class ScriptedBrowser final : public host::UrlOpener {
 public:
  explicit ScriptedBrowser(std::uint16_t plain_port) : plain_port_(plain_port) {}
  ~ScriptedBrowser() override {
    // Joined without the lock, because each visit may still need it to store its page.
    for (auto& visit : visits_) visit.join();
  }

  bool open(std::string_view url) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    // Loads the page on a separate thread, so the attempt gets its answer from open() before the
    // callback arrives.
    visits_.emplace_back([this, address = std::string(url)] { visit(address); });
    return true;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::string> callback_pages() const {
    std::lock_guard lock(mutex_);
    return pages_;
  }

 private:
  void visit(const std::string& address) {
    const auto url = parse_url(address);
    if (!url) return;
    // Of the opened address only the path and query are used. The request goes to the service's
    // plain port, so this client needs no TLS of its own.
    const std::string page = plain_get(plain_port_, url->pathname() + url->search());
    if (!page.starts_with("HTTP/1.1 302")) return;
    const auto location = header_value(page, "location");
    const auto callback = location ? parse_url(*location) : std::nullopt;
    if (!callback) return;
    const std::string answer =
        plain_get(static_cast<std::uint16_t>(*callback->port_or_default()), callback->pathname() + callback->search());
    const auto body = answer.find("\r\n\r\n");
    std::lock_guard lock(mutex_);
    // The 4 skips the blank line's own characters, leaving just the body, which the test compares
    // whole with completion_page().
    if (body != std::string::npos) pages_.push_back(answer.substr(body + 4));
  }

  const std::uint16_t plain_port_;
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::string> pages_;
  std::vector<std::thread> visits_;
};

// The service runs outside this process and outlives each test, so switches and recorded exchanges
// carry over from one test to the next. Tests must set every switch they depend on and must not
// expect an empty record.
class RemoteSignIn : public ::testing::Test {
 protected:
  RemoteSignIn() {
    auto service = net::testing::remote_service();
    if (!service) {
      // A constructor cannot use the fatal ASSERT macros, so it records the failure and leaves
      // engine_ and browser_ null. Each test opens with ASSERT_TRUE(engine_) to stop before either
      // is dereferenced.
      ADD_FAILURE() << "no development service: LUMORA_TEST_SERVICE names no fixture folder";
      return;
    }
    service_ = std::move(*service);
    net::ClientSettings client;
    // This engine carries only the fixture's own calls to /test/auth. An attempt builds its own
    // client, which is why the same certificate is set again in settings_.
    client.extra_trust_pem = service_.cert_pem;
    engine_ = *net::HttpEngine::start(client);
    settings_.service_origin = service_.origin;
    settings_.dev_trust_pem = service_.cert_pem;
    settings_.listener.deadline = 10s;
    browser_ = std::make_unique<ScriptedBrowser>(
        static_cast<std::uint16_t>(*parse_url(service_.plain_origin)->port_or_default()));
  }

  void set_switches(const std::string& json) {
    const auto reply = net::testing::call(*engine_, net::testing::json_request(service_.origin + "/test/auth", json));
    ASSERT_TRUE(reply && reply->status == 200) << json;
  }
  Json seen() {
    const auto reply = net::testing::call(*engine_, net::get_request(service_.origin + "/test/auth"));
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? parse_json(reply->body).value_or(Json()) : Json();
  }
  std::expected<SignInStatus, SignInError> sign_in() {
    return start_browser_auth(settings_, {window_, events_, *browser_, blocking_});
  }

  net::testing::RemoteService service_;
  std::shared_ptr<net::HttpEngine> engine_;
  SignInSettings settings_;
  commands::testing::FakeWindow window_;
  Events events_;
  // Held by pointer because the plain port it needs is known only after the service has been
  // found.
  std::unique_ptr<ScriptedBrowser> browser_;
  ThreadPool blocking_{2};
};

TEST_F(RemoteSignIn, SignedInExchangesTheCodeAndAdoptsTheSession) {
  ASSERT_TRUE(engine_);
  // All three switches are given, since a previous test may have left any of them at another
  // value.
  set_switches(R"({"capability":"supported","sign_in":"signed_in","exchange":"good"})");
  const auto result = sign_in();
  ASSERT_TRUE(result.has_value()) << static_cast<int>(result.error());
  EXPECT_EQ(*result, SignInStatus::Authenticated);
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"checking", "authenticated"}));

  ASSERT_EQ(browser_->opened().size(), 1u);
  const auto sign_in_query = parse_form(parse_url(browser_->opened()[0])->query());
  ASSERT_EQ(sign_in_query.size(), 4u);
  EXPECT_EQ(sign_in_query[1].first, "challenge");

  // The service checked the verifier against the challenge CNG made; the last exchange is
  // this attempt's (the service keeps them for its whole run).
  const Json service = seen();
  ASSERT_FALSE(service["exchanges"].empty());
  const Json& exchange = service["exchanges"].back();
  EXPECT_TRUE(exchange["verified"].get<bool>());
  EXPECT_FALSE(exchange["listener_open"].get<bool>());
  EXPECT_EQ(pkce_challenge(exchange["verifier"].get<std::string>()), sign_in_query[1].second);

  ASSERT_EQ(window_.navigations.size(), 1u);
  EXPECT_TRUE(window_.navigations[0].starts_with(service_.origin + "/?api=native_session_adopt&token="));
  ASSERT_EQ(browser_->callback_pages().size(), 1u);
  EXPECT_EQ(browser_->callback_pages()[0], completion_page());
}

TEST_F(RemoteSignIn, NotSignedInEndsWithoutAnExchange) {
  ASSERT_TRUE(engine_);
  set_switches(R"({"capability":"supported","sign_in":"not_signed_in","exchange":"good"})");
  // Counted before and after, as earlier tests may have left exchanges behind: if one is there
  // already, the count must still be 1 afterwards.
  const std::size_t before = seen()["exchanges"].size();
  const auto result = sign_in();
  ASSERT_TRUE(result.has_value()) << static_cast<int>(result.error());
  EXPECT_EQ(*result, SignInStatus::NotAuthenticated);
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"checking", "not_authenticated"}));
  EXPECT_EQ(seen()["exchanges"].size(), before);
  EXPECT_TRUE(window_.navigations.empty());
}

// Uses the same vector as the Linux test, so both builds are held to the same challenge text
// whatever hash implementation lies beneath.
TEST(Pkce, ChallengeIsBase64UrlOfSha256) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace lumora::auth
