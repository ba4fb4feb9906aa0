#pragma once
// The main window's file drags, as the uploads see them: files dragged over the window are
// vouched for early, and a drop becomes a registered drop the page is told about.

#include <functional>
#include <memory>
#include <string_view>

#include "core/json.h"
#include "host/services.h"
#include "upload/manager.h"

namespace lumora::upload {

inline constexpr std::string_view kFilesDroppedEvent = "desktop://files-dropped";

// The "desktop://files-dropped" payload: drop id, the validated paths, the drop position
// (a coordinate that is not a finite number is null).
Json files_dropped_payload(const RegisteredDrop& drop, double x, double y);

// The handler for the host's drop events. It keeps its own reference to the manager.
// REQUIRES: `events` outlives the handler.
std::function<void(const host::DropEvent&)> drop_handler(std::shared_ptr<UploadManager> uploads,
                                                         host::EventEmitter& events);

}  // namespace lumora::upload
