#include "upload/drop_handler.h"

#include <cmath>

namespace lumora::upload {

Json files_dropped_payload(const RegisteredDrop& drop, double x, double y) {
  Json paths = Json::array();
  // Invalid UTF-8 in a path becomes U+FFFD when the event is serialised.
  for (const auto& path : drop.paths) paths.push_back(path.string());
  auto coordinate = [](double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); };
  return Json::object({{"dropId", drop.drop_id},
                       {"paths", std::move(paths)},
                       {"position", Json::object({{"x", coordinate(x)}, {"y", coordinate(y)}})}});
}

std::function<void(const host::DropEvent&)> drop_handler(std::shared_ptr<UploadManager> uploads,
                                                         host::EventEmitter& events) {
  return [uploads = std::move(uploads), &events](const host::DropEvent& drop) {
    using Kind = host::DropEvent::Kind;
    if (drop.kind != Kind::Entered && drop.kind != Kind::Dropped) return;
    std::vector<std::string> paths;
    paths.reserve(drop.paths.size());
    for (const auto& path : drop.paths) paths.push_back(path.string());
    // Files merely dragged over are authorised early: the user handed them to the window.
    uploads->drops().authorize(paths);
    if (drop.kind != Kind::Dropped) return;
    auto registered = uploads->drops().register_drop(paths);
    if (!registered) return;  // nothing usable, or too many paths: the page hears nothing
    events.emit(kFilesDroppedEvent, files_dropped_payload(*registered, drop.x, drop.y));
  };
}

}  // namespace lumora::upload
