#include "upload/queue.h"

#include <algorithm>

#include "config/limits.h"
#include "core/json.h"

namespace lumora::upload {
namespace {

constexpr std::string_view kStateNames[] = {"queued", "uploading", "failed", "source_changed"};

std::string_view state_name(QueueItemState state) { return kStateNames[static_cast<int>(state)]; }

std::optional<QueueItemState> parse_state(std::string_view text) {
  for (int i = 0; i < 4; ++i)
    if (kStateNames[i] == text) return static_cast<QueueItemState>(i);
  return std::nullopt;
}

std::optional<UploadQueueItem> decode_item(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  RecordReader read(element);
  UploadQueueItem item;
  auto id = read.string("id");
  auto source = read.string("source_path");
  auto filename = read.string("filename");
  auto size = read.u64("size");
  auto modified = read.u64("modified_millis");
  auto folder = read.string("folder");
  auto upload_id = read.string("upload_id");
  auto chunk_size = read.u64("chunk_size");
  auto state_text = read.string("state");
  if (!id || !source || !filename || !size || !modified || !folder || !upload_id || !chunk_size ||
      !state_text)
    return std::nullopt;
  auto state = parse_state(*state_text);
  if (!state) return std::nullopt;
  auto completed = element.find("completed");
  if (completed == element.end() || !completed->is_array()) return std::nullopt;
  for (const auto& index : *completed) {
    if (!index.is_number_unsigned() && !(index.is_number_integer() && index.get<std::int64_t>() >= 0))
      return std::nullopt;
    item.completed.insert(index.get<std::uint64_t>());
  }
  item.id = std::move(*id);
  item.source_path = std::move(*source);
  item.filename = std::move(*filename);
  item.size = *size;
  item.modified_millis = *modified;
  item.folder = std::move(*folder);
  item.upload_id = std::move(*upload_id);
  item.chunk_size = *chunk_size;
  item.state = *state;
  return item;
}

}  // namespace

namespace {

// The form enqueuing stores, the system's final path: absolute, and on Windows the
// extended-length form. Anything else was not written by this client.
bool is_canonical_form(std::string_view path) {
#if defined(_WIN32)
  return path.starts_with(R"(\\?\)");
#else
  return path.starts_with('/');
#endif
}

}  // namespace

bool holds_together(const UploadQueueItem& item) {
  if (item.chunk_size != kChunkSize) return false;
  if (!is_canonical_form(item.source_path)) return false;
  // An empty file still counts one chunk; ceil(size / chunk) cannot overflow here.
  const std::uint64_t chunks = item.size == 0 ? 1 : item.size / kChunkSize + (item.size % kChunkSize != 0);
  return item.completed.empty() || *item.completed.rbegin() < chunks;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t point;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, point = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kMinimum[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

std::expected<std::string, UploadError> encode_queue(const std::vector<UploadQueueItem>& items) {
  Json document = Json::array();
  for (const auto& item : items) {
    for (const std::string* text : {&item.id, &item.source_path, &item.filename, &item.folder, &item.upload_id})
      if (!is_valid_utf8(*text)) return std::unexpected(UploadError::of(UploadErrorKind::Serialization));
    Json element = Json::object();
    element["id"] = item.id;
    element["source_path"] = item.source_path;
    element["filename"] = item.filename;
    element["size"] = item.size;
    element["modified_millis"] = item.modified_millis;
    element["folder"] = item.folder;
    element["upload_id"] = item.upload_id;
    element["chunk_size"] = item.chunk_size;
    Json completed = Json::array();
    for (auto index : item.completed) completed.push_back(index);
    element["completed"] = std::move(completed);
    element["state"] = state_name(item.state);
    document.push_back(std::move(element));
  }
  return to_json_text(document);
}

std::optional<std::vector<UploadQueueItem>> decode_queue(std::string_view text) {
  auto parsed = parse_json(text, JsonLimits{.max_depth = 127, .reject_duplicate_keys = true});
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<UploadQueueItem> items;
  for (const auto& element : *parsed) {
    auto item = decode_item(element);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

std::expected<std::vector<UploadQueueItem>, UploadError> UploadQueue::load(std::string_view ns) {
  std::lock_guard lock(queue_lock_);
  if (auto it = queues_.find(ns); it != queues_.end()) return it->second;
  // Held until the process ends, so a page inventing names would grow the map for ever.
  if (queues_.size() >= limits::kUploadQueueNamespaces)
    return std::unexpected(UploadError::of(UploadErrorKind::InvalidRequest));
  std::vector<UploadQueueItem> items;
  auto stored = storage_->read(ns);
  if (!stored) {
    if (stored.error() != QueueStorage::Failure::Unreadable)
      return std::unexpected(UploadError::of(UploadErrorKind::Cache));
  } else if (*stored) {
    if (auto decoded = decode_queue(**stored)) {
      items = std::move(*decoded);
      const auto stored_count = items.size();
      std::erase_if(items, [](const UploadQueueItem& item) { return !holds_together(item); });
      // Keeping a refused item stored would only refuse it again in every later run.
      if (items.size() != stored_count) (void)save(ns, items);
    } else {
      storage_->discard(ns);
    }
  }
  queues_.emplace(std::string(ns), items);
  return items;
}

std::expected<void, UploadError> UploadQueue::save(std::string_view ns,
                                                   const std::vector<UploadQueueItem>& items) {
  auto document = encode_queue(items);
  if (!document) return std::unexpected(document.error());
  if (!storage_->write(ns, *document)) return std::unexpected(UploadError::of(UploadErrorKind::Cache));
  return {};
}

template <class Change>
std::expected<void, UploadError> UploadQueue::update(std::string_view ns, Change change) {
  std::lock_guard serial(update_lock_);
  auto items = load(ns);
  if (!items) return std::unexpected(items.error());
  if (auto changed = change(*items); !changed) return changed;
  if (auto saved = save(ns, *items); !saved) return saved;
  std::lock_guard lock(queue_lock_);
  queues_.insert_or_assign(std::string(ns), std::move(*items));
  return {};
}

std::expected<void, UploadError> UploadQueue::upsert(std::string_view ns, const UploadQueueItem& item) {
  return update(ns, [&](std::vector<UploadQueueItem>& items) -> std::expected<void, UploadError> {
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& queued) { return queued.id == item.id; });
    if (it != items.end())
      *it = item;
    else
      items.push_back(item);
    return {};
  });
}

std::expected<void, UploadError> UploadQueue::add(std::string_view ns, const UploadQueueItem& item) {
  return update(ns, [&](std::vector<UploadQueueItem>& items) -> std::expected<void, UploadError> {
    if (items_of_source(ns, items, item.source_path) >= limits::kUploadItemsPerFile)
      return std::unexpected(UploadError::of(UploadErrorKind::InvalidRequest));
    items.push_back(item);
    return {};
  });
}

std::size_t UploadQueue::items_of_source(std::string_view ns, const std::vector<UploadQueueItem>& items,
                                         std::string_view source) {
  const auto of_source = [&](const UploadQueueItem& queued) { return queued.source_path == source; };
  auto count = static_cast<std::size_t>(std::count_if(items.begin(), items.end(), of_source));
  std::lock_guard lock(queue_lock_);
  for (const auto& [name, held] : queues_)
    if (name != ns) count += static_cast<std::size_t>(std::count_if(held.begin(), held.end(), of_source));
  return count;
}

std::expected<void, UploadError> UploadQueue::remove(std::string_view ns, std::string_view id) {
  return update(ns, [&](std::vector<UploadQueueItem>& items) -> std::expected<void, UploadError> {
    std::erase_if(items, [&](const auto& queued) { return queued.id == id; });
    return {};
  });
}

}  // namespace lumora::upload
