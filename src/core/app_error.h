#pragma once
// The one error record that reaches page script: a fixed machine code the page can
// branch on, and an English sentence it may show as it stands.

#include <iosfwd>
#include <string>
#include <string_view>

namespace lumora {

enum class ErrorCode {
  internal_error,
  invalid_request,
  forbidden_origin,
  network_error,
  cache_payload_too_large,
  upload_queue_unavailable,
  dropped_files_unavailable,
  dropped_files_scope_denied,
  uploads_still_stopping,
  uploads_active,
  update_not_ready,
  updater_not_configured,
  browser_open_failed,
  auth_timeout,
  auth_failed,
  auth_exchange_rejected,
  auth_unavailable,
  // Reasons that travel only in upload events.
  session_expired,
  server_error,
  source_changed,
  upload_failed,
};

// The wire name of a code, e.g. "forbidden_origin".
std::string_view code_name(ErrorCode code);

struct AppError {
  ErrorCode code;
  std::string message;

  // The code with the one message the table pairs it with. For the codes that carry
  // two fixed messages (browser_open_failed, update_not_ready, network_error) this is
  // the command-side message; the named constructors below give the other one.
  static AppError of(ErrorCode code);

  static AppError link_open_failed();          // browser_open_failed, links and settings
  static AppError browser_open_failed();       // browser_open_failed, sign-in
  static AppError update_not_ready();          // the update state is not ready
  static AppError update_gone();               // the downloaded update disappeared
  static AppError upload_connection_lost();    // network_error in upload events
  static AppError server_error(std::string message);  // the service's own text

  // {"code":...,"message":...}: exactly these two members, in this order.
  std::string to_json() const;

  friend bool operator==(const AppError&, const AppError&) = default;
};

// Diagnostics: AppError { code: ..., message: "..." }
std::ostream& operator<<(std::ostream& out, const AppError& error);

}  // namespace lumora
