/*
 * Turns upload items into a JSON document and back, and keeps one in-memory list per namespace
 * from which the queue's later writes are made. Loads and edits go through hold(), which reads
 * storage on first use. An edit then either writes before it returns, in change_now(), or marks
 * the list unsaved for the writer thread, in change_soon(). Where both locks are needed,
 * write_lock_ is taken before queue_lock_; the reverse order could deadlock.
 */
#include "upload/queue.h"

#include <algorithm>

#include "config/limits.h"
#include "core/json.h"

namespace lumora::upload {
namespace {

// Indexed by the enum's numeric value, so the order must match QueueItemState: SourceChanged is 3
// and gives "source_changed". The strings are stored, so a renamed one makes existing documents
// fail to decode.
constexpr std::string_view kStateNames[] = {"queued", "uploading", "failed", "source_changed"};

std::string_view state_name(QueueItemState state) { return kStateNames[static_cast<int>(state)]; }

std::optional<QueueItemState> parse_state(std::string_view text) {
  // The bound must grow with kStateNames, or a newly added state could be written but not read
  // back.
  for (int i = 0; i < 4; ++i)
    if (kStateNames[i] == text) return static_cast<QueueItemState>(i);
  return std::nullopt;
}

// One missing or mistyped field refuses the item, and decode_queue() then refuses the whole
// document.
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
    // Negative and fractional numbers are refused before the conversion to unsigned, where -1
    // would become a huge index. Repeated indexes collapse in the set.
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
  // The set is ordered, so its last element is the largest and one comparison covers them all. A
  // size of 16777217 gives 1 + 1 = 2 chunks: index 1 passes, index 2 does not.
  return item.completed.empty() || *item.completed.rbegin() < chunks;
}

// Decodes each sequence to its code point and checks the value as well as the byte pattern. E2 82
// AC goes 0x2, 0x82, 0x20AC and passes; empty text is valid.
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
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
    // decodes to 0, below 0x80, so this overlong form is refused, as are surrogates and values
    // above 0x10FFFF.
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kMinimum[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

namespace {

// Covers the item's five free text fields; the state needs no check because its text comes from
// kStateNames.
bool text_is_valid(const UploadQueueItem& item) {
  for (const std::string* text : {&item.id, &item.source_path, &item.filename, &item.folder, &item.upload_id})
    if (!is_valid_utf8(*text)) return false;
  return true;
}

// The keys must stay the same as those decode_item() requires, or the queue could not read its own
// documents.
Json encode_item(const UploadQueueItem& item) {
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
  return element;
}

// A held list: the text of every item was checked as it came in.
std::string encode_list(const QueueList& list) {
  Json document = Json::array();
  list.for_each([&](const UploadQueueItem& item) { document.push_back(encode_item(item)); });
  return to_json_text(document);
}

}  // namespace

// Checks the text itself, unlike encode_list(), because these items need not come from a held
// list. One bad item fails the whole call.
std::expected<std::string, UploadError> encode_queue(const std::vector<UploadQueueItem>& items) {
  Json document = Json::array();
  for (const auto& item : items) {
    if (!text_is_valid(item)) return std::unexpected(UploadError::of(UploadErrorKind::Serialization));
    document.push_back(encode_item(item));
  }
  return to_json_text(document);
}

// All or nothing: one bad element gives nullopt, on which hold() discards the stored document. An
// empty array is valid and gives an empty list.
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

UploadQueue::UploadQueue(std::shared_ptr<QueueStorage> storage, QueueSaveTiming timing)
    : storage_(std::move(storage)), timing_(timing) {}

UploadQueue::~UploadQueue() {
  {
    // Set under the lock, so the writer cannot miss it between testing stopping_ and starting to
    // wait.
    std::lock_guard lock(queue_lock_);
    stopping_ = true;
  }
  writer_wake_.notify_all();
  // Joined before the flush, so the writer has finished its current batch and the flush picks up
  // what it left. Without a soon-saved change there is no thread to join.
  if (writer_.joinable()) writer_.join();
  (void)flush();
}

// The returned pointer stays good after the map grows, because std::map does not move its elements
// and no entry is erased here.
std::expected<UploadQueue::Held*, UploadError> UploadQueue::hold(std::string_view ns) {
  if (auto it = queues_.find(ns); it != queues_.end()) return &it->second;
  // Held until the process ends, so a page inventing names would grow the map for ever.
  if (queues_.size() >= limits::kUploadQueueNamespaces)
    return std::unexpected(UploadError::of(UploadErrorKind::InvalidRequest));
  std::vector<UploadQueueItem> items;
  auto stored = storage_->read(ns);
  if (!stored) {
    // Any failure but Unreadable returns without creating an entry, so the next call reads again.
    // Holding an empty list instead would let the next edit overwrite a document that may still be
    // there.
    if (stored.error() != QueueStorage::Failure::Unreadable)
      return std::unexpected(UploadError::of(UploadErrorKind::Cache));
  } else if (*stored) {
    if (auto decoded = decode_queue(**stored)) {
      items = std::move(*decoded);
      const auto stored_count = items.size();
      // The text check matters for later writes: encode_list() relies on held items being valid
      // UTF-8.
      std::erase_if(items, [](const UploadQueueItem& item) { return !holds_together(item) || !text_is_valid(item); });
      // Keeping a refused item stored would only refuse it again in every later run.
      if (items.size() != stored_count) (void)save(ns, items);
    } else {
      storage_->discard(ns);
    }
  }
  // document_bytes starts at 0 even if a large document was just read, so until a write has set
  // it, a soon-saved change waits only the base delay.
  Held held;
  held.list = QueueList(std::move(items));
  return &queues_.emplace(std::string(ns), std::move(held)).first->second;
}

std::expected<std::vector<UploadQueueItem>, UploadError> UploadQueue::load(std::string_view ns) {
  std::lock_guard lock(queue_lock_);
  auto held = hold(ns);
  if (!held) return std::unexpected(held.error());
  return (*held)->list.items();
}

std::expected<void, UploadError> UploadQueue::save(std::string_view ns,
                                                   const std::vector<UploadQueueItem>& items) {
  auto document = encode_queue(items);
  if (!document) return std::unexpected(document.error());
  if (!storage_->write(ns, *document)) return std::unexpected(UploadError::of(UploadErrorKind::Cache));
  return {};
}

// With the default timing, a 32 KiB document gives 125 ms, raised to the 250 ms delay; 1 MiB gives
// 4000 ms; 16 MiB gives 64000 ms, cut to 10000. The upper bound is itself at least `delay`, so a
// small `longest` cannot shorten the base wait.
std::chrono::milliseconds UploadQueue::wait_for(const Held& held) const {
  const auto grown = timing_.per_mib * static_cast<std::int64_t>(held.document_bytes) / (1 << 20);
  return std::min(std::max(timing_.delay, grown), std::max(timing_.longest, timing_.delay));
}

template <class Change>
std::expected<void, UploadError> UploadQueue::change_now(std::string_view ns, Change change) {
  // Waits out a background write under way, whose older document could otherwise land after this
  // one.
  std::lock_guard writing(write_lock_);
  // Held until the write has succeeded or been undone, so no other caller sees or builds on an
  // edit that may be taken back.
  std::lock_guard lock(queue_lock_);
  auto held = hold(ns);
  if (!held) return std::unexpected(held.error());
  auto undo = change((*held)->list);
  if (!undo) return std::unexpected(undo.error());
  // Changes still waiting for the writer go along: the list is written as it is.
  const std::string document = encode_list((*held)->list);
  if (!storage_->write(ns, document)) {
    // Undone last to first, because one batch may touch a place twice. If two added items share an
    // id, the second record holds the first item: it is put back, then the first record removes
    // it. The other order would leave it in the list.
    for (auto it = undo->rbegin(); it != undo->rend(); ++it) (*held)->list.restore(std::move(*it));
    return std::unexpected(UploadError::of(UploadErrorKind::Cache));
  }
  (*held)->unsaved = false;
  (*held)->document_bytes = document.size();
  // The writer may still wake at the old due time; it finds the list saved and goes back to
  // waiting.
  return {};
}

template <class Change>
std::expected<void, UploadError> UploadQueue::change_soon(std::string_view ns, Change change) {
  {
    // Takes only the queue lock, which the writer releases while storing, so recording a chunk
    // does not wait for a background write.
    std::lock_guard lock(queue_lock_);
    auto held = hold(ns);
    if (!held) return std::unexpected(held.error());
    if (auto changed = change((*held)->list); !changed) return std::unexpected(changed.error());
    // The due time is not moved, so a steady stream of changes cannot postpone the write.
    if ((*held)->unsaved) return {};  // the write already due carries this change too
    (*held)->unsaved = true;
    (*held)->due = Clock::now() + wait_for(**held);
    if (!writer_.joinable() && !stopping_) writer_ = std::thread([this] { run_writer(); });
  }
  // Wakes the writer even if it is asleep until a later due time, so that it works out the
  // earliest one again.
  writer_wake_.notify_all();
  return {};
}

// For callers without the write lock. flush() already holds it and must call the inner function,
// since std::mutex cannot be locked twice by one thread.
std::expected<void, UploadError> UploadQueue::write_unsaved(const std::string& ns) {
  std::lock_guard writing(write_lock_);
  return write_unsaved_holding_write_lock(ns);
}

std::expected<void, UploadError> UploadQueue::write_unsaved_holding_write_lock(const std::string& ns) {
  std::string document;
  {
    std::lock_guard lock(queue_lock_);
    auto it = queues_.find(ns);
    // Another write may have stored the list since the caller found it unsaved.
    if (it == queues_.end() || !it->second.unsaved) return {};
    document = encode_list(it->second.list);
    // Cleared before the write, while the lock is held: a change made during the write sets it
    // again and gets its own write. Clearing it afterwards would lose that change.
    it->second.unsaved = false;
  }
  const bool written = storage_->write(ns, document).has_value();
  std::lock_guard lock(queue_lock_);
  // The entry must still exist, because namespaces are not removed from the map.
  Held& held = queues_.find(ns)->second;
  if (written) {
    held.document_bytes = document.size();
    return {};
  }
  // Tried again after the usual wait, with whatever changed by then.
  held.unsaved = true;
  // This also replaces a due time set by a change that came in during the failed write.
  held.due = Clock::now() + wait_for(held);
  return std::unexpected(UploadError::of(UploadErrorKind::Cache));
}

// Each round collects the namespaces that are due and the earliest due time of the rest, then
// writes or sleeps. Early or spurious wake-ups do no harm, because everything is worked out again.
void UploadQueue::run_writer() {
  std::unique_lock lock(queue_lock_);
  while (!stopping_) {
    std::optional<Clock::time_point> next;
    std::vector<std::string> due;
    const auto now = Clock::now();
    for (const auto& [ns, held] : queues_) {
      if (!held.unsaved) continue;
      if (held.due <= now) due.push_back(ns);
      else if (!next || held.due < *next) next = held.due;
    }
    if (due.empty()) {
      if (next) writer_wake_.wait_until(lock, *next);
      else writer_wake_.wait(lock);
      continue;
    }
    // write_unsaved() locks the queue lock itself, so it must be free here. The names in `due` are
    // copies and need no lock.
    lock.unlock();
    // A failure can be ignored here: the list is marked unsaved again with a new due time.
    for (const auto& ns : due) (void)write_unsaved(ns);
    lock.lock();
  }
}

std::expected<void, UploadError> UploadQueue::flush() {
  // Taken first, so a write the writer is in the middle of lands before we look: it has
  // already marked its list saved, and would otherwise be missed while still in flight.
  std::lock_guard writing(write_lock_);
  std::vector<std::string> unsaved;
  {
    std::lock_guard lock(queue_lock_);
    for (const auto& [ns, held] : queues_)
      if (held.unsaved) unsaved.push_back(ns);
  }
  std::expected<void, UploadError> result;
  // Goes on after a failure, so one namespace that cannot be written does not keep the others from
  // being stored.
  for (const auto& ns : unsaved)
    if (auto written = write_unsaved_holding_write_lock(ns); !written && result) result = written;
  return result;
}

namespace {

// Run before an edit reaches the list, since encode_list() does not check text again.
std::expected<void, UploadError> checked(const UploadQueueItem& item) {
  if (!text_is_valid(item)) return std::unexpected(UploadError::of(UploadErrorKind::Serialization));
  return {};
}

}  // namespace

std::expected<void, UploadError> UploadQueue::upsert(std::string_view ns, const UploadQueueItem& item, Save when) {
  if (auto valid = checked(item); !valid) return valid;
  // The previous item is dropped here: a failed background write is retried, not undone.
  if (when == Save::Soon)
    return change_soon(ns, [&](QueueList& list) -> std::expected<void, UploadError> {
      list.upsert(item);
      return {};
    });
  return change_now(ns, [&](QueueList& list) -> std::expected<std::vector<QueueList::Previous>, UploadError> {
    return std::vector<QueueList::Previous>{list.upsert(item)};
  });
}

std::expected<std::size_t, UploadError> UploadQueue::add(std::string_view ns,
                                                        const std::vector<UploadQueueItem>& items) {
  // Every item is checked before the first is added, so one bad text refuses the whole batch.
  for (const auto& item : items)
    if (auto valid = checked(item); !valid) return std::unexpected(valid.error());
  std::size_t added = 0;
  auto changed = change_now(ns, [&](QueueList& list) -> std::expected<std::vector<QueueList::Previous>, UploadError> {
    std::vector<QueueList::Previous> undo;
    for (const auto& item : items) {
      // Every namespace held counts; queue_lock_ is held here.
      std::size_t queued = 0;
      // Counted afresh for each item, because those just added raise the count. One below the
      // limit, three new items of one file give one added, and the loop ends at the second, even
      // if later items have other sources.
      for (const auto& [name, held] : queues_) queued += held.list.items_of_source(item.source_path);
      if (queued >= limits::kUploadItemsPerFile) break;
      undo.push_back(list.upsert(item));
      ++added;
    }
    return undo;
  });
  if (!changed) return std::unexpected(changed.error());
  return added;
}

std::expected<void, UploadError> UploadQueue::add(std::string_view ns, const UploadQueueItem& item) {
  auto added = add(ns, std::vector<UploadQueueItem>{item});
  if (!added) return std::unexpected(added.error());
  // The list form reports a full file as success with a count of 0; for a single item that becomes
  // an error.
  if (*added == 0) return std::unexpected(UploadError::of(UploadErrorKind::InvalidRequest));
  return {};
}

std::expected<void, UploadError> UploadQueue::remove(std::string_view ns, std::string_view id, Save when) {
  // An unknown id still marks the list unsaved, so a write follows.
  if (when == Save::Soon)
    return change_soon(ns, [&](QueueList& list) -> std::expected<void, UploadError> {
      list.remove(id);
      return {};
    });
  return change_now(ns, [&](QueueList& list) -> std::expected<std::vector<QueueList::Previous>, UploadError> {
    return list.remove(id);
  });
}

}  // namespace lumora::upload
