/*
 * Pins the exact text an AppError gives to page script and to diagnostics. One table pairs
 * ready-made errors with their expected JSON, and two tests walk it: the first compares whole
 * strings, the second parses the text back and checks its shape. The remaining tests cover the
 * ellipsis character, invalid UTF-8 and the stream form. A message changed in app_error.cc has to
 * be changed in its row here as well.
 */
#include "core/app_error.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/json.h"

namespace lumora {
namespace {

struct Case {
  AppError error;
  std::string_view json;
};

// The wire text of every code, byte for byte.
const Case kCases[] = {
    {AppError::of(ErrorCode::internal_error),
     R"({"code":"internal_error","message":"A desktop component could not complete this request."})"},
    {AppError::of(ErrorCode::invalid_request), R"({"code":"invalid_request","message":"The request is invalid."})"},
    {AppError::of(ErrorCode::forbidden_origin),
     R"({"code":"forbidden_origin","message":"This page cannot use desktop features."})"},
    {AppError::of(ErrorCode::network_error),
     R"({"code":"network_error","message":"Lumora could not connect. Check your connection and try again."})"},
    {AppError::of(ErrorCode::cache_payload_too_large),
     R"({"code":"cache_payload_too_large","message":"This item is too large for the desktop cache."})"},
    {AppError::of(ErrorCode::upload_queue_unavailable),
     R"({"code":"upload_queue_unavailable","message":"The desktop upload queue could not be saved. Try again."})"},
    {AppError::of(ErrorCode::dropped_files_unavailable),
     R"({"code":"dropped_files_unavailable","message":"The dropped files are no longer available. Drop them again."})"},
    {AppError::of(ErrorCode::dropped_files_scope_denied),
     R"({"code":"dropped_files_scope_denied","message":"Windows did not authorize access to the dropped files. Drop them again."})"},
    {AppError::of(ErrorCode::uploads_still_stopping),
     R"({"code":"uploads_still_stopping","message":"Uploads are still stopping. Try closing the app again."})"},
    {AppError::of(ErrorCode::uploads_active),
     R"({"code":"uploads_active","message":"Finish or cancel active uploads before installing the update."})"},
    {AppError::update_not_ready(),
     R"({"code":"update_not_ready","message":"The update is not ready to install yet."})"},
    {AppError::update_gone(),
     R"({"code":"update_not_ready","message":"The downloaded update is no longer available. Check for updates again."})"},
    {AppError::of(ErrorCode::updater_not_configured),
     R"({"code":"updater_not_configured","message":"Secure updates are not configured for this build."})"},
    {AppError::browser_open_failed(),
     R"({"code":"browser_open_failed","message":"The browser could not be opened."})"},
    {AppError::link_open_failed(), R"({"code":"browser_open_failed","message":"The link could not be opened."})"},
    {AppError::of(ErrorCode::auth_timeout),
     R"({"code":"auth_timeout","message":"Browser session check timed out. Try again or sign in manually."})"},
    {AppError::of(ErrorCode::auth_failed),
     R"({"code":"auth_failed","message":"Lumora could not verify the browser session."})"},
    {AppError::of(ErrorCode::auth_exchange_rejected),
     R"({"code":"auth_exchange_rejected","message":"The browser authorization expired. Try again."})"},
    {AppError::of(ErrorCode::auth_unavailable),
     R"({"code":"auth_unavailable","message":"Browser session sign-in is temporarily unavailable."})"},
    {AppError::upload_connection_lost(),
     R"({"code":"network_error","message":"Upload paused because the connection was lost. You can resume it."})"},
    {AppError::of(ErrorCode::session_expired),
     "{\"code\":\"session_expired\",\"message\":\"Refreshing your desktop upload session\xE2\x80\xA6\"}"},
    {AppError::server_error("Quota \"exceeded\""),
     R"({"code":"server_error","message":"Quota \"exceeded\""})"},
    {AppError::of(ErrorCode::source_changed),
     R"({"code":"source_changed","message":"The source file changed. Select it again to continue."})"},
    {AppError::of(ErrorCode::upload_failed),
     R"({"code":"upload_failed","message":"The upload could not be completed. Try again."})"},
};

TEST(AppErrorTest, WireFormIsExactForEveryCode) {
  // EXPECT lets the loop go on after a mismatch, so one run reports each wrong row, named by its
  // diagnostic form.
  for (const auto& c : kCases) EXPECT_EQ(c.error.to_json(), c.json) << c.error;
}

TEST(AppErrorTest, WireFormHasExactlyCodeThenMessage) {
  for (const auto& c : kCases) {
    auto parsed = parse_json(c.error.to_json());
    // ASSERT, because the lines below dereference the result; a failure here ends the whole test,
    // not just this row.
    ASSERT_TRUE(parsed.has_value());
    // Two members must be present before std::next may be read as the second one.
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ(parsed->begin().key(), "code");
    EXPECT_EQ(std::next(parsed->begin()).key(), "message");
  }
}

TEST(AppErrorTest, SessionExpiredEndsInOneEllipsisCharacter) {
  const std::string message = AppError::of(ErrorCode::session_expired).message;
  // This literal and the table's are encoded by the same compiler settings, so the comparison
  // alone does not prove UTF-8; the session_expired row above pins the bytes.
  EXPECT_TRUE(message.ends_with("\u2026"));
  EXPECT_EQ(message.find("..."), std::string::npos);
}

// The byte 0xFF never occurs in valid UTF-8, and nlohmann's default handling would throw on it.
// With the replace handler it becomes U+FFFD, the bytes EF BF BD, and the text around it is kept.
// The space after \xFF also ends the escape: a hex digit right behind it would be read as part of
// the number.
TEST(AppErrorTest, ServerMessageWithInvalidUtf8StillSerialises) {
  auto text = AppError::server_error(std::string("bad \xFF byte")).to_json();
  EXPECT_EQ(text, "{\"code\":\"server_error\",\"message\":\"bad \xEF\xBF\xBD byte\"}");
}

// Expects the code's wire name without quotes and the message within quotes, unlike the JSON form.
TEST(AppErrorTest, DiagnosticNamesBothFields) {
  std::ostringstream out;
  out << AppError::of(ErrorCode::forbidden_origin);
  EXPECT_EQ(out.str(), "AppError { code: forbidden_origin, message: \"This page cannot use desktop features.\" }");
}

}  // namespace
}  // namespace lumora
