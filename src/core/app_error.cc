/*
 * Pairs each error code with its wire name and a default sentence, and turns errors into the JSON
 * that page script receives. A constant table indexed by the enum's value feeds both code_name and
 * AppError::of. The named constructors either go through that table or keep the code and supply a
 * sentence of their own. Both output forms look the name up by code, so an AppError stores only
 * the code and its message.
 */
#include "core/app_error.h"

#include <ostream>

#include <nlohmann/json.hpp>

namespace lumora {
namespace {

struct Row {
  std::string_view name;
  std::string_view message;
};

// Indexed by ErrorCode; the order is the enum's.
constexpr Row kTable[] = {
    {"internal_error", "A desktop component could not complete this request."},
    {"invalid_request", "The request is invalid."},
    {"forbidden_origin", "This page cannot use desktop features."},
    {"network_error", "Lumora could not connect. Check your connection and try again."},
    {"cache_payload_too_large", "This item is too large for the desktop cache."},
    {"upload_queue_unavailable", "The desktop upload queue could not be saved. Try again."},
    {"dropped_files_unavailable", "The dropped files are no longer available. Drop them again."},
    {"dropped_files_scope_denied",
     "Windows did not authorize access to the dropped files. Drop them again."},
    {"uploads_still_stopping", "Uploads are still stopping. Try closing the app again."},
    {"uploads_active", "Finish or cancel active uploads before installing the update."},
    {"update_not_ready", "The update is not ready to install yet."},
    {"updater_not_configured", "Secure updates are not configured for this build."},
    {"browser_open_failed", "The link could not be opened."},
    {"auth_timeout", "Browser session check timed out. Try again or sign in manually."},
    {"auth_failed", "Lumora could not verify the browser session."},
    {"auth_exchange_rejected", "The browser authorization expired. Try again."},
    {"auth_unavailable", "Browser session sign-in is temporarily unavailable."},
    {"session_expired", "Refreshing your desktop upload session\u2026"},
    {"server_error", "The upload could not be completed. Try again."},
    {"source_changed", "The source file changed. Select it again to continue."},
    {"upload_failed", "The upload could not be completed. Try again."},
};
// upload_failed has the value 20, so the table must hold 21 rows. This catches a missing or extra
// row but not two rows swapped, and it only works while upload_failed stays the last enumerator.
static_assert(std::size(kTable) == static_cast<size_t>(ErrorCode::upload_failed) + 1);

// The index is not range-checked, so code must be one of the declared enumerators.
const Row& row(ErrorCode code) { return kTable[static_cast<size_t>(code)]; }

}  // namespace

// The view points into a string literal, so it stays valid for the whole run.
std::string_view code_name(ErrorCode code) { return row(code).name; }

AppError AppError::of(ErrorCode code) { return {code, std::string(row(code).message)}; }

AppError AppError::link_open_failed() { return of(ErrorCode::browser_open_failed); }

AppError AppError::browser_open_failed() {
  return {ErrorCode::browser_open_failed, "The browser could not be opened."};
}

AppError AppError::update_not_ready() { return of(ErrorCode::update_not_ready); }

// Shares its code with update_not_ready(), so script that branches on the code treats both alike;
// only the sentence tells them apart.
AppError AppError::update_gone() {
  return {ErrorCode::update_not_ready,
          "The downloaded update is no longer available. Check for updates again."};
}

AppError AppError::upload_connection_lost() {
  return {ErrorCode::network_error,
          "Upload paused because the connection was lost. You can resume it."};
}

AppError AppError::server_error(std::string message) {
  return {ErrorCode::server_error, std::move(message)};
}

std::string AppError::to_json() const {
  // ordered_json keeps members in the order they are assigned, so the two assignments below fix
  // the wire order.
  nlohmann::ordered_json object;
  object["code"] = code_name(code);
  object["message"] = message;
  // A server-supplied message may hold invalid UTF-8; replace rather than throw.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::ostream& operator<<(std::ostream& out, const AppError& error) {
  // The message is written as it is, with quotes inside it unescaped, so this text cannot be
  // parsed back reliably.
  return out << "AppError { code: " << code_name(error.code) << ", message: \"" << error.message
             << "\" }";
}

}  // namespace lumora
