#pragma once
// The uploads subsystem's error values. Commands hand them to the command table, which
// turns them into the page's AppError (commands/rows_upload.cc); an upload-failed event
// carries the code and message to_failure_reason() gives.

#include <string>

#include "core/app_error.h"

namespace lumora::upload {

enum class UploadErrorKind {
  Cache,              // reading, writing or deleting the stored queue failed
  Serialization,      // the queue could not be written as JSON (a path that is not Unicode)
  Unavailable,        // dropped files missing or invalid; a malformed or oversized reply;
                      // an empty chunk; an event that could not be delivered
  DropNotRecognised,  // dropped files that no drop announced
  ScopeDenied,        // the host's file scope refuses a dropped file
  Network,            // the service could not be reached, or a reply could not be read
  Unauthorized,       // the service answered 401
  Rejected,           // the service refused the request; `message` is its text
  Cancelled,          // the upload's cancel flag was set
  SourceChanged,      // the source file no longer matches the queued item
  SourceUnreadable,   // the source file's metadata could not be read, or predates 1970
  FileIo,             // opening, positioning in or reading the source file failed
  InvalidRequest,     // a folder, native key, namespace or chosen path of the wrong form;
                      // a namespace or an item past the queue's bounds
  StillStopping,      // cancelled uploads did not end within the wait before an exit
  SystemFailure,      // no random identifier, no HTTP client could be built, or a full pool
                      // would not take a task's next step
};

struct UploadError {
  UploadErrorKind kind;
  std::string message;  // Rejected only: the text shown to the user

  static UploadError of(UploadErrorKind kind) { return {kind, {}}; }
  static UploadError rejected(std::string text) { return {UploadErrorKind::Rejected, std::move(text)}; }
  friend bool operator==(const UploadError&, const UploadError&) = default;
};

// The code and message an upload-failed event carries for the error.
// REQUIRES: error.kind != Cancelled (a cancelled upload sends no event).
AppError to_failure_reason(const UploadError& error);

// Diagnostics and test output only.
const char* kind_name(UploadErrorKind kind);

}  // namespace lumora::upload
