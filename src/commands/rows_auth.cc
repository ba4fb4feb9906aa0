// Browser sign-in: one task command. The sign-in steps' errors become the page's
// AppError here, once; none of them carries a secret.
#include "app/config.h"
#include "auth/sign_in.h"
#include "commands/command.h"

namespace lumora::commands {
namespace {

using Result = std::expected<Json, AppError>;
using auth::SignInError;

// Each call holds one task thread for the whole attempt and one of these for its wait,
// so as many as the task executor runs at once never queue behind each other.
ThreadPool& listener_pool() {
  static ThreadPool pool(4);
  return pool;
}

}  // namespace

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
  rows.push_back({"start_browser_auth", {}, {}, RunMode::Task, [](const Args&, Context& context) -> Result {
                    if (!context.services.events || !context.services.opener)
                      return std::unexpected(AppError::of(ErrorCode::internal_error));
                    auth::SignInSettings settings;
                    settings.service_origin = std::string(config::kServiceOrigin);
                    settings.dev_trust_pem = std::string(config::kDevTrustCert);
                    auto status = auth::start_browser_auth(
                        settings, {context.window, *context.services.events, *context.services.opener, listener_pool()});
                    if (!status) return std::unexpected(sign_in_error(status.error()));
                    return Json{{"status", auth::status_name(*status)}};
                  }});
  return rows;
}

}  // namespace lumora::commands
