#include "upload/upload_error.h"

namespace lumora::upload {

AppError to_command_error(const UploadError& error) {
  switch (error.kind) {
    case UploadErrorKind::Cache:
    case UploadErrorKind::Serialization:
    case UploadErrorKind::SourceUnreadable:
      return AppError::of(ErrorCode::upload_queue_unavailable);
    case UploadErrorKind::Unavailable:
    case UploadErrorKind::DropNotRecognised:
      return AppError::of(ErrorCode::dropped_files_unavailable);
    case UploadErrorKind::ScopeDenied:
      return AppError::of(ErrorCode::dropped_files_scope_denied);
    case UploadErrorKind::Network:
      return AppError::of(ErrorCode::network_error);
    case UploadErrorKind::Unauthorized:
    case UploadErrorKind::Rejected:
    case UploadErrorKind::Cancelled:
    case UploadErrorKind::SourceChanged:
    case UploadErrorKind::FileIo:
      break;
  }
  return AppError::of(ErrorCode::internal_error);
}

AppError to_failure_reason(const UploadError& error) {
  switch (error.kind) {
    case UploadErrorKind::SourceChanged:
      return AppError::of(ErrorCode::source_changed);
    case UploadErrorKind::Network:
      return AppError::upload_connection_lost();
    case UploadErrorKind::Unauthorized:
      return AppError::of(ErrorCode::session_expired);
    case UploadErrorKind::Rejected:
      return AppError::server_error(error.message);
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
  }
  return "?";
}

}  // namespace lumora::upload
