// One browser sign-in attempt, step by step. The first failing step ends it; the step's
// error names what failed and carries no secret.
#include "auth/sign_in.h"

#include <future>
#include <memory>

#include "core/check.h"
#include "core/encoding.h"
#include "core/ids.h"
#include "core/json.h"
#include "net/http_engine.h"
#include "url/form.h"
#include "url/url.h"

namespace lumora::auth {
namespace {

using Result = std::expected<SignInStatus, SignInError>;
using Reply = std::expected<net::Response, net::TransportError>;

// Used twice per client: as the limit for connecting and as the limit for the request.
constexpr std::chrono::seconds kRequestTimeout{15};

bool is_success(long status) { return status >= 200 && status <= 299; }

// A fresh client per attempt: no cookies, no headers or User-Agent of its own, TLS
// verification on, the development certificate trusted only when the build passes one.
std::expected<std::shared_ptr<net::HttpEngine>, SignInError> new_client(const SignInSettings& settings) {
  net::ClientSettings client;
  client.user_agent.clear();  // libcurl sends no User-Agent for an empty one
  client.connect_timeout = kRequestTimeout;
  client.request_timeout = kRequestTimeout;
  client.extra_trust_pem = settings.dev_trust_pem;
  auto engine = net::HttpEngine::start(std::move(client));
  if (!engine) return std::unexpected(SignInError::ClientUnavailable);
  return std::move(*engine);
}

// The attempt's thread waits for the engine thread's answer.
Reply send_and_wait(net::HttpEngine& client, net::Request request) {
  // The promise is shared because it can only be moved, while the callback that holds it stays
  // copyable this way.
  auto answer = std::make_shared<std::promise<Reply>>();
  auto reply = answer->get_future();
  client.submit(std::move(request), net::new_cancel_flag(),
                [answer](Reply result) { answer->set_value(std::move(result)); });
  return reply.get();
}

// Both strings are joined as they are, without escaping: origin must come without a trailing
// slash, and api must already be fit for a query.
net::Request service_request(const std::string& origin, std::string_view api) {
  net::Request request = net::get_request(origin + "/?api=" + std::string(api));
  request.headers = {{"Accept", "application/json"}, {"X-Requested-With", "XMLHttpRequest"}};
  return request;
}

// Failures are told apart in the order they can occur: no reply, a status outside 200 to 299, an
// incomplete or unreadable body, and last a service that answers supported as false.
std::expected<void, SignInError> probe_capability(net::HttpEngine& client, const std::string& origin) {
  const Reply reply = send_and_wait(client, service_request(origin, "native_browser_capability"));
  if (!reply) return std::unexpected(SignInError::ProbeUnreachable);
  if (!is_success(reply->status)) return std::unexpected(SignInError::ProbeStatus);
  if (reply->body_state != net::BodyState::Complete) return std::unexpected(SignInError::ProbeBodyInvalid);
  const auto record = parse_json_record(reply->body);
  if (!record) return std::unexpected(SignInError::ProbeBodyInvalid);
  const auto supported = RecordReader(*record).boolean("supported");
  if (!supported) return std::unexpected(SignInError::ProbeBodyInvalid);
  if (!*supported) return std::unexpected(SignInError::Unsupported);
  return {};
}

// The token on success; a rejection or an unreadable body otherwise.
std::expected<std::string, SignInError> exchange_code(net::HttpEngine& client, const std::string& origin,
                                                      const std::string& code, const std::string& verifier) {
  net::Request request = service_request(origin, "native_browser_exchange");
  request.headers.emplace_back("Content-Type", "application/json");
  // The verifier leaves the process only here, in the request body; the sign-in address carried
  // just its challenge.
  request.body = net::BytesBody{to_json_text(Json{{"code", code}, {"verifier", verifier}})};
  const Reply reply = send_and_wait(client, std::move(request));
  if (!reply) return std::unexpected(SignInError::ExchangeUnreachable);
  if (!is_success(reply->status)) return std::unexpected(SignInError::ExchangeStatus);
  if (reply->body_state != net::BodyState::Complete) return std::unexpected(SignInError::ExchangeBodyInvalid);
  const auto record = parse_json_record(reply->body);
  if (!record) return std::unexpected(SignInError::ExchangeBodyInvalid);
  const RecordReader reader(*record);
  const auto ok = reader.boolean("ok");
  const auto token = reader.optional_string("token");
  // Two levels are checked in turn: a field that cannot be read makes the body invalid, while a
  // readable answer with ok false, no token or a token of the wrong form is a rejection.
  if (!ok || !token) return std::unexpected(SignInError::ExchangeBodyInvalid);
  if (!*ok || !*token || !is_lower_hex(**token, 32)) return std::unexpected(SignInError::ExchangeRejected);
  return std::move(**token);
}

// The service origin with path "/" and the given query, checked by the URL parser.
std::optional<std::string> service_address(const std::string& origin, const FormPairs& query) {
  // serialize_form builds the query from the pairs, and href() returns the address as the parser
  // wrote it, not the joined text.
  const auto url = parse_url(origin + "/?" + serialize_form(query));
  if (!url) return std::nullopt;
  return url->href();
}

// Runs the listener's wait on the blocking pool and waits for its outcome.
std::optional<CallbackOutcome> wait_on_pool(ThreadPool& blocking, CallbackListener listener, std::string state,
                                            const CallbackTimings& timings) {
  auto answer = std::make_shared<std::promise<CallbackOutcome>>();
  auto outcome = answer->get_future();
  // The closure owns the listener and the state, and is mutable because the job moves both out
  // when it runs; it can therefore run only once.
  blocking.post([answer, listener = std::make_shared<CallbackListener>(std::move(listener)),
                 state = std::move(state), timings]() mutable {
    answer->set_value(wait_for_callback(std::move(*listener), std::move(state), timings));
  });
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the job was dropped without running
  }
}

// Each step uses what earlier ones produced, so the order matters. Returning early also destroys
// the listener if it was bound by then.
Result run_attempt(const SignInSettings& settings, SignInHost& host) {
  auto client = new_client(settings);
  if (!client) return std::unexpected(client.error());
  const std::string& origin = settings.service_origin;
  // Asked before any secret is made or a browser opened, so that an unsupported service ends the
  // attempt with no page shown.
  if (auto probed = probe_capability(**client, origin); !probed) return std::unexpected(probed.error());

  auto verifier = new_sign_in_value();
  auto state = new_sign_in_value();
  if (!verifier || !state) return std::unexpected(SignInError::SecretsUnavailable);
  const std::string challenge = pkce_challenge(*verifier);

  // Bound before the address is built, since the address carries the port the system chose. It
  // already listens when the browser opens, so a quick callback waits in the backlog until the
  // wait starts.
  auto listener = bind_callback_listener();
  if (!listener) return std::unexpected(SignInError::ListenerUnavailable);
  const auto sign_in_page = service_address(origin, {{"native_browser_auth", "1"},
                                                     {"challenge", challenge},
                                                     {"state", *state},
                                                     {"port", std::to_string(listener->port())}});
  if (!sign_in_page) return std::unexpected(SignInError::SignInUrlInvalid);
  if (!host.opener.open(*sign_in_page)) return std::unexpected(SignInError::BrowserRefused);

  // The listener and the state are moved away here; the page address already holds its own copy of
  // the state. The verifier stays for the exchange.
  const auto outcome = wait_on_pool(host.blocking, std::move(*listener), std::move(*state), settings.listener);
  if (!outcome) return std::unexpected(SignInError::WaitLost);
  // A browser without a session is a result, not an error, so the caller gets a status.
  if (std::holds_alternative<NotSignedIn>(*outcome)) return SignInStatus::NotAuthenticated;
  // Only the time-out keeps an error of its own; a socket failure and an error reported by the
  // browser both become CallbackFailed.
  if (const auto* failure = std::get_if<CallbackFailure>(&*outcome))
    return std::unexpected(*failure == CallbackFailure::TimedOut ? SignInError::CallbackTimedOut
                                                                 : SignInError::CallbackFailed);

  // The branches above have returned for the other outcomes, so std::get finds the code here; it
  // would throw otherwise.
  const auto token = exchange_code(**client, origin, std::get<CallbackCode>(*outcome).code, *verifier);
  if (!token) return std::unexpected(token.error());
  // The token reaches the app's window through this address, and the attempt counts as
  // authenticated only once navigate has accepted it.
  const auto adoption = service_address(origin, {{"api", "native_session_adopt"}, {"token", *token}, {"native", "1"}});
  if (!adoption || !host.window.navigate(*adoption)) return std::unexpected(SignInError::AdoptionFailed);
  return SignInStatus::Authenticated;
}

}  // namespace

std::string_view status_name(SignInStatus status) {
  return status == SignInStatus::Authenticated ? "authenticated" : "not_authenticated";
}

// Emits "checking" before the first step and one closing event after the last, whichever step
// ended the attempt. The event says just "failed"; the exact error goes to the caller in the
// result.
Result start_browser_auth(const SignInSettings& settings, SignInHost host) {
  host.events.emit(kAuthStatusEvent, "checking");
  Result result = run_attempt(settings, host);
  host.events.emit(kAuthStatusEvent, result ? status_name(*result) : "failed");
  return result;
}

}  // namespace lumora::auth
