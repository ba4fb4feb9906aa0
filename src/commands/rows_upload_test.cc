// The one mapping of upload errors to what an upload command answers the page.
#include "commands/rows_upload.h"

#include <gtest/gtest.h>

namespace lumora::commands {
namespace {

using upload::UploadError;
using upload::UploadErrorKind;

// Runs a table of upload errors through to_app_error, then looks at two messages. Kinds may share
// a code, so the page cannot tell Cache from Serialization by code alone. The loop sees only the
// rows listed, so a new kind needs a row here to be covered.
TEST(UploadErrorMapping, CommandsNameTheRightCodes) {
  struct Case {
    UploadError error;
    ErrorCode command;
  };
  // of() takes just a kind, while rejected() carries a text; that text does not change the code,
  // so "Quota full." answers internal_error as Unauthorized does.
  const Case cases[] = {
      {UploadError::of(UploadErrorKind::Cache), ErrorCode::upload_queue_unavailable},
      {UploadError::of(UploadErrorKind::Serialization), ErrorCode::upload_queue_unavailable},
      {UploadError::of(UploadErrorKind::Unavailable), ErrorCode::dropped_files_unavailable},
      {UploadError::of(UploadErrorKind::DropNotRecognised), ErrorCode::dropped_files_unavailable},
      {UploadError::of(UploadErrorKind::ScopeDenied), ErrorCode::dropped_files_scope_denied},
      {UploadError::of(UploadErrorKind::Network), ErrorCode::network_error},
      {UploadError::of(UploadErrorKind::Unauthorized), ErrorCode::internal_error},
      {UploadError::rejected("Quota full."), ErrorCode::internal_error},
      {UploadError::of(UploadErrorKind::SourceChanged), ErrorCode::internal_error},
      {UploadError::of(UploadErrorKind::SourceUnreadable), ErrorCode::upload_queue_unavailable},
      {UploadError::of(UploadErrorKind::FileIo), ErrorCode::internal_error},
      {UploadError::of(UploadErrorKind::InvalidRequest), ErrorCode::invalid_request},
      {UploadError::of(UploadErrorKind::StillStopping), ErrorCode::uploads_still_stopping},
      {UploadError::of(UploadErrorKind::SystemFailure), ErrorCode::internal_error},
  };
  // EXPECT keeps going after a mismatch, and the printed kind name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(to_app_error(c.error).code, c.command) << upload::kind_name(c.error.kind);
  EXPECT_EQ(to_app_error(UploadError::of(UploadErrorKind::Network)).message,
            "Lumora could not connect. Check your connection and try again.");
  // find() yields npos when the word is absent, so this holds only if no "Quota" leaks into the
  // message.
  EXPECT_EQ(to_app_error(UploadError::rejected("Quota full.")).message.find("Quota"), std::string::npos)
      << "the service's text reaches the page only through the failed-upload event";
}

}  // namespace
}  // namespace lumora::commands
