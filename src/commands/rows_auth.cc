// Browser sign-in: one task command. The sign-in steps' errors become the page's
// AppError here, once; none of them carries a secret.
#include "auth/sign_in.h"
#include "commands/command.h"

namespace lumora::commands {
namespace {

using Result = std::expected<Json, AppError>;
using auth::SignInError;

}  // namespace

// Sorts the failures by what the page can tell the user. The same kind of failure may land
// differently by step: an unreadable probe body counts as a network error, an unreadable exchange
// body as an internal one. The cases that break, and a value outside the enumerators, end in
// internal_error.
AppError sign_in_error(SignInError error) {
  switch (error) {
    case SignInError::ClientUnavailable:
    case SignInError::ProbeUnreachable:
    case SignInError::ProbeBodyInvalid:
    case SignInError::ExchangeUnreachable:
      return AppError::of(ErrorCode::network_error);
    case SignInError::ProbeStatus:
    case SignInError::Unsupported:
      return AppError::of(ErrorCode::auth_unavailable);
    case SignInError::BrowserRefused:
      return AppError::browser_open_failed();
    case SignInError::CallbackTimedOut:
      return AppError::of(ErrorCode::auth_timeout);
    case SignInError::CallbackFailed:
      return AppError::of(ErrorCode::auth_failed);
    case SignInError::ExchangeStatus:
    case SignInError::ExchangeRejected:
      return AppError::of(ErrorCode::auth_exchange_rejected);
    case SignInError::SecretsUnavailable:
    case SignInError::ListenerUnavailable:
    case SignInError::SignInUrlInvalid:
    case SignInError::WaitLost:
    case SignInError::ExchangeBodyInvalid:
    case SignInError::AdoptionFailed:
      break;
  }
  return AppError::of(ErrorCode::internal_error);
}

std::vector<Command> auth_commands() {
  std::vector<Command> rows;
  // Declaring the state here is what lets the body use it without a null test, as the table looks
  // it up before the body runs.
  const std::vector<StateSpec> sign_in{needs<auth::BrowserSignIn>("sign_in")};
  // Wait and not Task, because the body stays blocked while the person signs in in the browser.
  rows.push_back({"start_browser_auth", {}, sign_in, RunMode::Wait, [](const Args&, Context& context) -> Result {
                    // Both services are pointers that may be null, and they are dereferenced in
                    // the call below.
                    if (!context.services.events || !context.services.opener)
                      return std::unexpected(AppError::of(ErrorCode::internal_error));
                    auto status = context.state.get<auth::BrowserSignIn>()->start(
                        context.window, *context.services.events, *context.services.opener);
                    if (!status) return std::unexpected(sign_in_error(status.error()));
                    return Json{{"status", auth::status_name(*status)}};
                  }});
  return rows;
}

}  // namespace lumora::commands
