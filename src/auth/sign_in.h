#pragma once
// Browser sign-in: ask the service whether it is offered, open its sign-in page in the
// user's default browser with a one-time PKCE challenge, wait for the browser to call
// back on a loopback listener, exchange the code for a session token, and send the
// calling web view to the address that adopts that session. Each call is its own
// attempt with its own client, verifier, state and port; nothing survives it.
//
// Secrets (verifier, state, code, token) never appear in an error value or a log line:
// the errors below carry the failing step only.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "auth/callback_listener.h"
#include "core/thread_pool.h"
#include "host/services.h"

namespace lumora::auth {

inline constexpr std::string_view kAuthStatusEvent = "desktop://auth-status";

enum class SignInStatus { Authenticated, NotAuthenticated };

// "authenticated" / "not_authenticated": the event payload and the result's status.
std::string_view status_name(SignInStatus status);

// The step that failed, as the command maps it to the page's error.
enum class SignInError {
  ClientUnavailable,       // the HTTP client could not be built
  ProbeUnreachable,        // no answer to the capability probe
  ProbeStatus,             // the probe answered outside 200-299
  ProbeBodyInvalid,        // the probe's body is unreadable or not a capability record
  Unsupported,             // the service said sign-in is not supported
  SecretsUnavailable,      // the system's random generator failed
  ListenerUnavailable,     // the loopback listener could not be bound
  SignInUrlInvalid,        // the sign-in address could not be built
  BrowserRefused,          // the shell did not accept the address
  WaitLost,                // the blocking worker never delivered an outcome
  CallbackTimedOut,        // no final callback in time
  CallbackFailed,          // the browser reported an error, or the listener failed
  ExchangeUnreachable,     // no answer to the code exchange
  ExchangeStatus,          // the exchange answered outside 200-299
  ExchangeBodyInvalid,     // the exchange body is unreadable or not an exchange record
  ExchangeRejected,        // ok not true, or no well-formed token
  AdoptionFailed,          // the adoption address could not be built or delivered
};

struct SignInSettings {
  std::string service_origin;  // "https://host[:port]"
  // PEM trusted for the service in development builds; empty in release builds.
  std::string dev_trust_pem;
  CallbackTimings listener;  // shortened by tests only
};

// Everything one attempt reaches outside itself.
struct SignInHost {
  host::Window& window;        // the calling window: its web view adopts the session
  host::EventEmitter& events;  // desktop://auth-status to every web view
  host::UrlOpener& opener;     // the user's default browser
  ThreadPool& blocking;        // runs the listener's wait
};

// Runs one attempt after the origin guard has passed: emits "checking" first, then
// exactly one of "authenticated", "not_authenticated" or "failed" before it returns.
// Blocks the calling task thread for the whole attempt (at most about a minute).
std::expected<SignInStatus, SignInError> start_browser_auth(const SignInSettings& settings, SignInHost host);

// The sign-in feature as start-up builds it: the settings every attempt uses and the
// blocking pool the listener waits on. It keeps nothing between attempts, so calls may
// overlap freely.
class BrowserSignIn {
 public:
  // REQUIRES: `blocking` outlives this object and every attempt.
  BrowserSignIn(SignInSettings settings, ThreadPool& blocking) : settings_(std::move(settings)), blocking_(blocking) {}

  // One attempt for the calling window (see start_browser_auth).
  std::expected<SignInStatus, SignInError> start(host::Window& window, host::EventEmitter& events,
                                                 host::UrlOpener& opener) const {
    return start_browser_auth(settings_, {window, events, opener, blocking_});
  }

 private:
  SignInSettings settings_;
  ThreadPool& blocking_;
};

// The PKCE S256 challenge of a verifier: Base64url, no padding, of SHA-256 of its text.
std::string pkce_challenge(std::string_view verifier);

}  // namespace lumora::auth
