/*
 * Two switches over UploadErrorKind: one picks the AppError that an upload-failed event carries,
 * the other a name for logs and test output.
 */
#include "upload/upload_error.h"

namespace lumora::upload {

AppError to_failure_reason(const UploadError& error) {
  switch (error.kind) {
    case UploadErrorKind::SourceChanged:
      return AppError::of(ErrorCode::source_changed);
    case UploadErrorKind::Network:
      return AppError::upload_connection_lost();
    case UploadErrorKind::Unauthorized:
      return AppError::of(ErrorCode::session_expired);
    // The only kind whose own text travels on: the service's message becomes the one the user
    // reads.
    case UploadErrorKind::Rejected:
      return AppError::server_error(error.message);
    // Kinds without a code of their own, such as Unavailable or FileIo, end here as upload_failed.
    // A kind added later does too, usually without a compiler warning.
    default:
      return AppError::of(ErrorCode::upload_failed);
  }
}

const char* kind_name(UploadErrorKind kind) {
  switch (kind) {
    case UploadErrorKind::Cache: return "Cache";
    case UploadErrorKind::Serialization: return "Serialization";
    case UploadErrorKind::Unavailable: return "Unavailable";
    case UploadErrorKind::DropNotRecognised: return "DropNotRecognised";
    case UploadErrorKind::ScopeDenied: return "ScopeDenied";
    case UploadErrorKind::Network: return "Network";
    case UploadErrorKind::Unauthorized: return "Unauthorized";
    case UploadErrorKind::Rejected: return "Rejected";
    case UploadErrorKind::Cancelled: return "Cancelled";
    case UploadErrorKind::SourceChanged: return "SourceChanged";
    case UploadErrorKind::SourceUnreadable: return "SourceUnreadable";
    case UploadErrorKind::FileIo: return "FileIo";
    case UploadErrorKind::InvalidRequest: return "InvalidRequest";
    case UploadErrorKind::StillStopping: return "StillStopping";
    case UploadErrorKind::SystemFailure: return "SystemFailure";
  }
  // Reached only by a value outside the enumerators; leaving out a default lets the compiler warn
  // about a missing kind.
  return "?";
}

}  // namespace lumora::upload
