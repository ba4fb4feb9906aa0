// Browser sign-in against the development service's sign-in routes over loopback TLS,
// with a scripted browser that loads the sign-in page and follows its redirect to the
// listener. What a real browser does is covered by the end-to-end test.
#include "auth/sign_in.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "commands/fake_window.h"
#include "core/encoding.h"
#include "net/testing/tls_test_server.h"
#include "tools/devservice/auth_routes.h"
#include "tools/devservice/service.h"
#include "url/form.h"
#include "url/url.h"

namespace lumora::auth {
namespace {

using namespace std::chrono_literals;

// Keeps the auth-status payloads in the order they arrive. OverlappingCallsAreIndependentAttempts
// shares one recorder between two threads, so emit() and statuses() both take the lock, and
// statuses() hands out a copy instead of a reference.
class Events final : public host::EventEmitter {
 public:
  bool emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    // Other events are accepted but dropped, so a test can compare the whole list with the exact
    // sequence it expects.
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

// Loads the sign-in page as a browser would (the choice comes from the service's switch)
// and follows its redirect to the loopback listener.
class ScriptedBrowser final : public host::UrlOpener {
 public:
  bool refuse = false;
  bool stay_away = false;  // accepts the address and never loads it

  // Joins before the members go, because a visit still uses mutex_ and pages_, and a std::thread
  // destroyed while joinable ends the process. The lock is not taken here: a visit needs it for
  // its last step, and the join would wait forever.
  ~ScriptedBrowser() override {
    for (auto& visit : visits_) visit.join();
  }

  bool open(std::string_view url) override {
    std::lock_guard lock(mutex_);
    // Recorded ahead of the refusal check, so ShellRefusalClosesTheListener can still read the
    // port from an address that was turned down.
    opened_.emplace_back(url);
    if (refuse) return false;
    // The visit gets its own thread, so open() returns before the callback is made, and its own
    // copy of the address, since the view is only good during the call.
    if (!stay_away) visits_.emplace_back([this, address = std::string(url)] { visit(address); });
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
  // Makes two requests: the sign-in page over TLS, which must answer 302, then the redirect's
  // target on the listener. If either step gives nothing usable the visit just ends, and the
  // attempt is left to run into its deadline. No lock is held during the requests, so overlapping
  // visits do not wait for each other and open() is not held up.
  void visit(const std::string& address) {
    const auto url = parse_url(address);
    if (!url) return;
    httplib::SSLClient service(url->hostname(), *url->port_or_default());
    service.enable_server_certificate_verification(false);  // the scripted browser only
    const auto page = service.Get(url->pathname() + url->search());
    if (!page || page->status != 302) return;
    const auto callback = parse_url(page->get_header_value("Location"));
    if (!callback) return;
    httplib::Client listener(callback->hostname(), *callback->port_or_default());
    const auto answer = listener.Get(callback->pathname() + callback->search());
    std::lock_guard lock(mutex_);
    // Only a callback that got an answer is kept, so the size of pages_ is the number of callbacks
    // the listener replied to.
    if (answer) pages_.push_back(answer->body);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::string> pages_;
  std::vector<std::thread> visits_;
};

// Gives each test its own development service behind a TLS server in this process, so switches,
// fault rules and recorded exchanges start fresh every time. Tests change settings_ or browser_
// before calling sign_in(), which reads them when the attempt starts.
class SignInTest : public ::testing::Test {
 protected:
  SignInTest() {
    devservice::ServiceOptions options;
    options.data_folder = std::filesystem::temp_directory_path();
    options.report_file = "/dev/null";
    service_ = std::make_unique<devservice::Service>(options);
    devservice::register_auth_routes(*service_);
    // Routes are registered and installed before start(), so the first request already finds them.
    service_->install(server_.http(), "https://localhost");
    server_.start();
    settings_.service_origin = server_.origin();
    // The client trusts the test server through this certificate alone;
    // UntrustedCertificateIsRefused clears it to show that the connection then fails.
    settings_.dev_trust_pem = server_.cert_pem();
    settings_.listener.deadline = 10s;
  }
  ~SignInTest() override {
    service_->stop();
    server_.stop();
  }

  // ASSERT_TRUE leaves only this helper when it fails. The test body goes on, with the failure
  // already recorded and the switches possibly unchanged.
  void set_switches(const std::string& json) {
    httplib::SSLClient client("localhost", server_.port());
    client.enable_server_certificate_verification(false);
    auto reply = client.Post("/test/auth", json, "application/json");
    ASSERT_TRUE(reply && reply->status == 200) << json;
  }
  // Reads back what the service recorded. It returns a value, so it has to use EXPECT_TRUE, as the
  // fatal ASSERT forms work only in functions returning void; with no answer the caller gets a
  // null Json.
  Json seen() {
    httplib::SSLClient client("localhost", server_.port());
    client.enable_server_certificate_verification(false);
    auto reply = client.Get("/test/auth");
    EXPECT_TRUE(reply);
    return reply ? *parse_json(reply->body) : Json();
  }

  std::expected<SignInStatus, SignInError> sign_in() {
    return start_browser_auth(settings_, {window_, events_, browser_, blocking_});
  }

  net::testing::TlsTestServer server_;
  std::unique_ptr<devservice::Service> service_;
  SignInSettings settings_;
  commands::testing::FakeWindow window_;
  Events events_;
  ScriptedBrowser browser_;
  // Two workers, because the overlapping test has two listener waits at once; with one, the second
  // wait would queue behind the first.
  ThreadPool blocking_{2};
};

// Decoded parameters by name. emplace keeps the first of a repeated name. An address that does not
// parse or has no query gives an empty map, so the callers' at() throws and the test fails there.
std::map<std::string, std::string> query_of(const std::string& address) {
  std::map<std::string, std::string> out;
  const auto url = parse_url(address);
  if (url && url->has_query())
    for (auto& [name, value] : parse_form(url->query())) out.emplace(name, value);
  return out;
}

TEST_F(SignInTest, SignedInExchangesTheCodeAndAdoptsTheSession) {
  set_switches(R"({"sign_in":"signed_in"})");
  auto result = sign_in();
  // A failure prints the step as its enumerator's number, counted from 0: 10 is CallbackTimedOut,
  // 15 is ExchangeRejected.
  ASSERT_TRUE(result.has_value()) << static_cast<int>(result.error());
  EXPECT_EQ(*result, SignInStatus::Authenticated);
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"checking", "authenticated"}));

  // The sign-in address: the four parameters in order, on the service origin.
  ASSERT_EQ(browser_.opened().size(), 1u);
  const std::string opened = browser_.opened()[0];
  const auto sign_in_query = parse_form(parse_url(opened)->query());
  ASSERT_EQ(sign_in_query.size(), 4u);
  // Compared by index, not looked up by name, so two parameters that swap places fail the test
  // although both are present.
  EXPECT_EQ(sign_in_query[0], (std::pair<std::string, std::string>{"native_browser_auth", "1"}));
  EXPECT_EQ(sign_in_query[1].first, "challenge");
  EXPECT_EQ(sign_in_query[2].first, "state");
  EXPECT_EQ(sign_in_query[3].first, "port");
  // The pairs above say nothing about scheme, host, port or path; the literal prefix pins those.
  EXPECT_TRUE(opened.starts_with(server_.origin() + "/?native_browser_auth=1&challenge="));

  // The service saw the verifier that hashes to the challenge, in a body of two members.
  const Json service = seen();
  ASSERT_EQ(service["exchanges"].size(), 1u);
  const Json& exchange = service["exchanges"][0];
  EXPECT_TRUE(exchange["verified"].get<bool>());
  EXPECT_FALSE(exchange["listener_open"].get<bool>()) << "the code arrived while the loopback port still listened";
  const std::string verifier = exchange["verifier"];
  // 64 hex digits stand for 32 bytes, and the length lies within the 43 to 128 characters PKCE
  // allows for a verifier.
  EXPECT_TRUE(is_lower_hex(verifier, 64));
  EXPECT_EQ(pkce_challenge(verifier), sign_in_query[1].second);
  // The state travels in the browser's address while the verifier belongs only in the exchange
  // body. If one value served as both, the address would give away what the challenge is there to
  // hide.
  EXPECT_NE(verifier, sign_in_query[2].second);
  // The whole key list is compared, so an extra member in the body fails as surely as a missing
  // one.
  EXPECT_EQ(exchange["keys"], Json::array({"code", "verifier"}));
  EXPECT_EQ(exchange["content_type"], "application/json");
  EXPECT_EQ(exchange["accept"], "application/json");
  EXPECT_EQ(exchange["requested_with"], "XMLHttpRequest");
  EXPECT_EQ(exchange["user_agent"], "");
  EXPECT_EQ(exchange["cookie"], "");

  // The web view was sent to the adoption address with the token the service issued.
  ASSERT_EQ(window_.navigations.size(), 1u);
  const std::string adoption = window_.navigations[0];
  const auto adoption_query = parse_form(parse_url(adoption)->query());
  ASSERT_EQ(adoption_query.size(), 3u);
  EXPECT_EQ(adoption_query[0], (std::pair<std::string, std::string>{"api", "native_session_adopt"}));
  EXPECT_EQ(adoption_query[1].first, "token");
  // Exactly 32 lower-case digits; the failure table below tries 31, 33 and upper case around this
  // rule.
  EXPECT_TRUE(is_lower_hex(adoption_query[1].second, 32));
  EXPECT_EQ(adoption_query[2], (std::pair<std::string, std::string>{"native", "1"}));
  EXPECT_TRUE(adoption.starts_with(server_.origin() + "/?api=native_session_adopt&token="));

  // The browser tab got the completion page.
  ASSERT_EQ(browser_.callback_pages().size(), 1u);
  EXPECT_EQ(browser_.callback_pages()[0], completion_page());
}

// A browser that answers "not signed in" is an outcome and not an error: the result holds a value,
// and there is no code to exchange or session to adopt.
TEST_F(SignInTest, NotSignedInEndsWithoutAnExchange) {
  set_switches(R"({"sign_in":"not_signed_in"})");
  auto result = sign_in();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, SignInStatus::NotAuthenticated);
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"checking", "not_authenticated"}));
  EXPECT_TRUE(seen()["exchanges"].empty());
  EXPECT_TRUE(window_.navigations.empty());
}

// One row of the failure table. The name becomes part of the test's name, so it must be unique and
// use only letters, digits and underscores.
struct FailureCase {
  std::string name;
  std::string switches;  // for POST /test/auth
  SignInError error;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in FailureCase's
// namespace. Without it a failing row would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class SignInFailures : public SignInTest, public ::testing::WithParamInterface<FailureCase> {};

// Every failure after the origin check: exactly "checking" then "failed", nothing adopted.
TEST_P(SignInFailures, EndWithTheStepsErrorAndTheEventPair) {
  set_switches(GetParam().switches);
  auto result = sign_in();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), GetParam().error);
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"checking", "failed"}));
  EXPECT_TRUE(window_.navigations.empty());
}

// The capability rows stop at the probe, browser_error at the callback, and the rest at the
// exchange. A token one digit off, 31 or 33 instead of 32, is rejected like an "ok" that is false,
// whereas a body without "ok" is no exchange record at all and gives ExchangeBodyInvalid.
INSTANTIATE_TEST_SUITE_P(
    Table, SignInFailures,
    ::testing::Values(
        FailureCase{"probe_404", R"({"capability":"404"})", SignInError::ProbeStatus},
        FailureCase{"probe_503", R"({"capability":"503"})", SignInError::ProbeStatus},
        FailureCase{"probe_unsupported", R"({"capability":"unsupported"})", SignInError::Unsupported},
        FailureCase{"probe_not_json", R"({"capability":"not_json"})", SignInError::ProbeBodyInvalid},
        FailureCase{"browser_error", R"({"sign_in":"error"})", SignInError::CallbackFailed},
        FailureCase{"token_upper_case", R"({"sign_in":"signed_in","exchange":"upper_case"})",
                    SignInError::ExchangeRejected},
        FailureCase{"token_31", R"({"sign_in":"signed_in","exchange":"short"})", SignInError::ExchangeRejected},
        FailureCase{"token_33", R"({"sign_in":"signed_in","exchange":"long"})", SignInError::ExchangeRejected},
        FailureCase{"ok_false", R"({"sign_in":"signed_in","exchange":"not_ok"})", SignInError::ExchangeRejected},
        FailureCase{"ok_missing", R"({"sign_in":"signed_in","exchange":"ok_missing"})",
                    SignInError::ExchangeBodyInvalid},
        FailureCase{"exchange_401", R"({"sign_in":"signed_in","exchange":"401"})", SignInError::ExchangeStatus}),
    [](const auto& info) { return info.param.name; });

// The code is good for one exchange: a request that got no answer is a network failure,
// never sent again behind the attempt's back (the engine would replay it on a fresh
// connection when it went out on a reused one, as the exchange usually does).
TEST_F(SignInTest, AnExchangeWithoutAnswerIsNotSentAgain) {
  set_switches(R"({"sign_in":"signed_in"})");
  // The rule names the exchange alone, so the probe and the sign-in page still work and the
  // attempt gets as far as sending its code.
  auto rule = devservice::parse_fault_rule(Json{{"api", "native_browser_exchange"}, {"reset", true}});
  ASSERT_TRUE(rule.has_value());
  service_->faults().add(std::move(*rule));
  auto result = sign_in();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SignInError::ExchangeUnreachable);
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"checking", "failed"}));
  // The error would look the same after a second try, so the count is what shows there was none.
  // The default of 0 makes the check fail as well if the exchange was never sent.
  EXPECT_EQ(service_->request_counts().value("POST /?api=native_browser_exchange", 0), 1);
  EXPECT_TRUE(window_.navigations.empty());
}

TEST_F(SignInTest, ShellRefusalClosesTheListener) {
  browser_.refuse = true;
  auto result = sign_in();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SignInError::BrowserRefused);
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"checking", "failed"}));
  const auto port = query_of(browser_.opened().at(0)).at("port");
  // By the time sign_in() has returned the port must be closed already, so a fresh connection gets
  // no answer and Get() yields an empty result.
  httplib::Client nobody("127.0.0.1", std::stoi(port));
  EXPECT_FALSE(nobody.Get("/callback")) << "the listener is still open";
}

TEST_F(SignInTest, NoCallbackTimesOut) {
  browser_.stay_away = true;
  // Replaces the fixture's ten seconds, so the test only has to sit out 300 ms.
  settings_.listener.deadline = 300ms;
  auto result = sign_in();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SignInError::CallbackTimedOut);
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"checking", "failed"}));
}

TEST_F(SignInTest, ServiceUnreachableIsANetworkFailure) {
  // Nothing normally listens on port 1, so the connection is refused. The probe is the attempt's
  // first request, hence its error and not the exchange's.
  settings_.service_origin = "https://localhost:1";
  auto result = sign_in();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SignInError::ProbeUnreachable);
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"checking", "failed"}));
}

TEST_F(SignInTest, UntrustedCertificateIsRefused) {
  // The handshake fails before any HTTP status exists, so this counts as no answer
  // (ProbeUnreachable) and not as ProbeStatus.
  settings_.dev_trust_pem.clear();
  auto result = sign_in();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SignInError::ProbeUnreachable);
}

// Two calls at once: two listeners, two states, two verifiers, each on its own callback.
TEST_F(SignInTest, OverlappingCallsAreIndependentAttempts) {
  set_switches(R"({"sign_in":"signed_in"})");
  commands::testing::FakeWindow second_window;
  // A default-constructed expected holds a value, here Authenticated (enumerator 0). The results
  // therefore mean something only once both attempts have assigned them.
  std::expected<SignInStatus, SignInError> first, second;
  // Settings, events, browser and pool are shared on purpose; only the window differs, so that
  // each adoption can be traced to its attempt.
  std::thread other([&] { second = start_browser_auth(settings_, {second_window, events_, browser_, blocking_}); });
  first = sign_in();
  // Joined before anything is read, since the other thread writes `second` and second_window
  // without a lock.
  other.join();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, SignInStatus::Authenticated);
  EXPECT_EQ(*second, SignInStatus::Authenticated);
  ASSERT_EQ(browser_.opened().size(), 2u);
  // Either attempt may have opened its address first, so the checks ask only that the two differ,
  // never which belongs to which call.
  const auto a = query_of(browser_.opened()[0]), b = query_of(browser_.opened()[1]);
  EXPECT_NE(a.at("port"), b.at("port"));
  EXPECT_NE(a.at("state"), b.at("state"));
  EXPECT_NE(a.at("challenge"), b.at("challenge"));
  const Json exchanges = seen()["exchanges"];
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_TRUE(exchanges[0]["verified"].get<bool>() && exchanges[1]["verified"].get<bool>());
  EXPECT_NE(exchanges[0]["verifier"], exchanges[1]["verifier"]);
  ASSERT_EQ(window_.navigations.size(), 1u);
  ASSERT_EQ(second_window.navigations.size(), 1u);
  EXPECT_NE(window_.navigations[0], second_window.navigations[0]);
  // The two attempts' events may interleave in more than one order, so they are counted and not
  // compared as a list.
  auto statuses = events_.statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "checking"), 2);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "authenticated"), 2);
}

// A fixed vector that needs no service. The verifier's text is hashed as it stands, without
// decoding it first, and the 32-byte digest becomes 43 characters with no "=" at the end. The
// expected value also contains a "-", which the ordinary Base64 alphabet would write as "+".
TEST(Pkce, ChallengeIsBase64UrlOfSha256) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace lumora::auth
