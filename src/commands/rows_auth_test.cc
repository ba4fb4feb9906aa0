// The one mapping of sign-in failures to what start_browser_auth answers the page: every
// failing step with the exact code and text the page receives.
#include <gtest/gtest.h>

#include "commands/command.h"

namespace lumora::commands {
namespace {

using auth::SignInError;

// Builds the expected text by plain joining, without escaping, so code and message must hold no
// quotes or backslashes. wire("a", "b") gives {"code":"a","message":"b"}; the order of the members
// counts too, as whole strings are compared.
std::string wire(std::string_view code, std::string_view message) {
  return R"({"code":")" + std::string(code) + R"(","message":")" + std::string(message) + R"("})";
}

TEST(SignInErrorMapping, EveryStepAnswersItsCodeAndText) {
  // The texts are spelled out instead of being taken from AppError, so that a change to a code or
  // wording the page receives fails here. These four are shared by several steps.
  const std::string network = wire("network_error", "Lumora could not connect. Check your connection and try again.");
  const std::string unavailable = wire("auth_unavailable", "Browser session sign-in is temporarily unavailable.");
  const std::string internal = wire("internal_error", "A desktop component could not complete this request.");
  const std::string rejected = wire("auth_exchange_rejected", "The browser authorization expired. Try again.");
  struct Case {
    SignInError error;
    std::string answer;
  };
  // Holds a row for each value that sign_in_error names in its switch. A new SignInError needs its
  // row added by hand; nothing here notices a missing one.
  const Case cases[] = {
      {SignInError::ClientUnavailable, network},
      {SignInError::ProbeUnreachable, network},
      {SignInError::ProbeStatus, unavailable},
      {SignInError::ProbeBodyInvalid, network},
      {SignInError::Unsupported, unavailable},
      {SignInError::SecretsUnavailable, internal},
      {SignInError::ListenerUnavailable, internal},
      {SignInError::SignInUrlInvalid, internal},
      {SignInError::BrowserRefused, wire("browser_open_failed", "The browser could not be opened.")},
      {SignInError::WaitLost, internal},
      {SignInError::CallbackTimedOut,
       wire("auth_timeout", "Browser session check timed out. Try again or sign in manually.")},
      {SignInError::CallbackFailed, wire("auth_failed", "Lumora could not verify the browser session.")},
      {SignInError::ExchangeUnreachable, network},
      {SignInError::ExchangeStatus, rejected},
      {SignInError::ExchangeBodyInvalid, internal},
      {SignInError::ExchangeRejected, rejected},
      {SignInError::AdoptionFailed, internal},
  };
  // The number printed on a failure is the enumerator's value, which tells apart steps that share
  // an answer.
  for (const auto& c : cases)
    EXPECT_EQ(sign_in_error(c.error).to_json(), c.answer) << "step " << static_cast<int>(c.error);
}

}  // namespace
}  // namespace lumora::commands
