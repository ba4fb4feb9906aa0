#pragma once
// The upload commands' one mapping of upload errors to the page's AppError.

#include "core/app_error.h"
#include "upload/upload_error.h"

namespace lumora::commands {

// Queue failures -> upload_queue_unavailable; unusable or unannounced drops ->
// dropped_files_unavailable; ScopeDenied -> dropped_files_scope_denied; Network ->
// network_error; InvalidRequest -> invalid_request; StillStopping ->
// uploads_still_stopping; the rest -> internal_error.
AppError to_app_error(const upload::UploadError& error);

}  // namespace lumora::commands
