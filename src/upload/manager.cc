/*
 * Turns files into stored queue items and running tasks, and answers the commands that resume,
 * cancel and count them. The dialog and drop routes check their arguments, settle which paths may
 * be uploaded, then meet in enqueue_files, which stores the items before start_upload_task gives
 * each its task. Resuming starts from items already stored. Queue, running ids and chunk budget
 * sit in one context shared with the tasks, so cancelling works through that shared state: running
 * ids first, then the budget's waiters.
 */
#include "upload/manager.h"

#include <algorithm>
#include <thread>

#include "cache/text.h"
#include "core/encoding.h"
#include "core/ids.h"
#include "platform/platform.h"
#include "upload/upload_task.h"

namespace lumora::upload {
namespace {

// Ids past this count are ignored, not refused: of 600 ids, those at index 512 and later have no
// effect.
constexpr std::size_t kMaxResumeIds = 512;
constexpr std::size_t kMaxNamespaceBytes = 255;
constexpr std::uint64_t kMaxWebUploads = 1000;

// The same blank test as the cache's namespaces (Unicode White_Space), so a namespace the
// queue could never be stored under is refused before anything else happens.
using cache::is_blank;

}  // namespace

// The ".." test looks for the two characters anywhere, so "/a..b" is refused as well as "/a/../b".
// The length limit counts the leading slash: "/" plus 1023 bytes passes, one more byte does not.
std::expected<void, UploadError> check_upload_arguments(std::string_view folder, std::string_view native_key,
                                                        std::string_view ns) {
  const auto invalid = std::unexpected(UploadError::of(UploadErrorKind::InvalidRequest));
  bool folder_ok = folder == "/" || (folder.size() <= 1024 && folder.starts_with('/') &&
                                     folder.find("..") == std::string_view::npos &&
                                     folder.find('\\') == std::string_view::npos &&
                                     folder.find('\0') == std::string_view::npos);
  if (!folder_ok) return invalid;
  if (ns.size() > kMaxNamespaceBytes || is_blank(ns)) return invalid;
  if (!is_lower_hex(native_key, 32)) return invalid;
  return {};
}

std::shared_ptr<UploadManager> UploadManager::create(std::shared_ptr<QueueStorage> storage,
                                                     std::shared_ptr<net::HttpEngine> engine,
                                                     host::EventEmitter& events, Executors executors,
                                                     UploadManagerOptions options) {
  return std::shared_ptr<UploadManager>(
      new UploadManager(std::move(storage), std::move(engine), events, executors, std::move(options)));
}

// `engine` is moved into context_ here, so the body must take it from context_.engine.
// `options.now` is copied each time because the context, the drop registry and the reporter all
// need it.
UploadManager::UploadManager(std::shared_ptr<QueueStorage> storage, std::shared_ptr<net::HttpEngine> engine,
                             host::EventEmitter& events, Executors executors, UploadManagerOptions options)
    : stop_poll_(options.stop_poll),
      stop_polls_(options.stop_polls),
      context_(std::move(storage), std::move(engine), std::move(options.protocol),
               ChunkBudget::create(options.chunk_buffers, kChunkSize), events, executors, options.progress_interval,
               options.now, options.queue_saves),
      drops_(options.drop_lifetime, options.now) {
  // The reporter wakes on the uploads' own engine: it has a timer, and nothing else here does.
  if (options.desktop)
    context_.desktop = DesktopReporter::create(*options.desktop, context_.engine, options.now, options.desktop_timing);
}

// Does not check folder, key or namespace itself; the dialog and drop routes run
// check_upload_arguments before calling it. An error does not mean nothing was started: when a
// later file stops the call, the earlier ones are already uploading but their ids are not
// returned, and the page learns of them through events.
std::expected<std::vector<std::string>, UploadError> UploadManager::enqueue_files(
    const std::vector<std::filesystem::path>& paths, const std::string& folder, const std::string& native_key,
    const std::string& ns) {
  const auto invalid = UploadError::of(UploadErrorKind::InvalidRequest);
  std::optional<UploadError> stopped;  // what ends the call once the files before it run
  std::vector<UploadQueueItem> items;
  for (const auto& path : paths) {
    auto canonical = platform::canonical_path(path);
    if (!canonical) {
      stopped = invalid;
      break;
    }
    auto info = platform::file_info(*canonical);
    std::string filename = canonical->filename().string();
    std::optional<std::uint64_t> modified;
    if (info)
      if (auto millis = millis_since_epoch(info->modified_seconds, info->modified_nanoseconds)) modified = *millis;
    // The name must be UTF-8 because the queue document refuses to encode any other text, and one
    // such item would then fail the write for the whole selection.
    if (!info || !info->regular || filename.empty() || !is_valid_utf8(filename) || !modified) {
      stopped = invalid;
      break;
    }
    auto queue_id = new_queue_id();
    auto upload_id = new_upload_id();
    if (!queue_id || !upload_id) {
      stopped = UploadError::of(UploadErrorKind::SystemFailure);
      break;
    }

    UploadQueueItem item;
    item.id = std::move(*queue_id);
    item.source_path = canonical->string();
    item.filename = std::move(filename);
    item.size = info->size;
    item.modified_millis = *modified;
    item.folder = folder;
    item.upload_id = std::move(*upload_id);
    item.chunk_size = kChunkSize;
    item.state = QueueItemState::Queued;
    items.push_back(std::move(item));
  }

  // Nothing to store: either the very first path failed, which is an error, or no paths were
  // given, as after a cancelled dialog, which succeeds with no ids.
  if (items.empty()) {
    if (stopped) return std::unexpected(*stopped);
    return std::vector<std::string>{};
  }
  // One write for the whole selection: a folder of thousands is not rewritten per file.
  auto added = context_.queue.add(ns, items);
  if (!added) return std::unexpected(added.error());
  // The queue may take only the leading part of the list. With five items and three added, the
  // last two are dropped, three tasks start and InvalidRequest is returned. This replaces any
  // earlier error, since the cut falls before the file that caused it.
  if (*added < items.size()) {
    stopped = invalid;  // the next file is queued as often as one file may be
    items.resize(*added);
  }
  std::vector<std::string> ids;
  for (const auto& item : items) {
    // Emitted before the task exists, so it precedes any event from the task. If it is refused,
    // this item and those after it stay queued without a task and can be resumed later.
    if (!context_.emit_progress(item)) return std::unexpected(UploadError::of(UploadErrorKind::Unavailable));
    start_upload_task(ns, native_key, item);
    ids.push_back(item.id);
  }
  if (stopped) return std::unexpected(*stopped);
  return ids;
}

bool UploadManager::start_upload_task(const std::string& ns, const std::string& native_key,
                                      const UploadQueueItem& item) {
  // Adding the id is both the test and the claim, so two calls for one item cannot both start a
  // task.
  if (!context_.running.add(item.id)) return false;
  // The pointer addresses context_ but owns the manager, which therefore lives as long as any task
  // holds it. shared_from_this requires the manager to be owned by a shared_ptr, as create
  // arranges.
  std::make_shared<UploadTask>(std::shared_ptr<TaskContext>(shared_from_this(), &context_), ns, native_key, item)
      ->start();
  return true;
}

// Without `ids` every stored item is tried; an empty list starts none. Results follow queue order,
// not the order asked for, and leave out unknown ids and items already running.
std::expected<std::vector<std::string>, UploadError> UploadManager::resume_uploads(
    const std::string& native_key, const std::string& ns, const std::optional<std::vector<std::string>>& ids) {
  if (auto checked = check_upload_arguments("/", native_key, ns); !checked) return std::unexpected(checked.error());
  auto items = context_.queue.load(ns);
  if (!items) return std::unexpected(items.error());
  std::optional<std::vector<std::string>> wanted;
  if (ids) wanted.emplace(ids->begin(), ids->begin() + static_cast<std::ptrdiff_t>(std::min(ids->size(), kMaxResumeIds)));
  std::vector<std::string> started;
  for (const auto& item : *items) {
    if (wanted && std::find(wanted->begin(), wanted->end(), item.id) == wanted->end()) continue;
    if (start_upload_task(ns, native_key, item)) started.push_back(item.id);
  }
  return started;
}

std::expected<bool, UploadError> UploadManager::cancel_upload(const std::string& queue_id,
                                                           const std::optional<std::string>& ns) {
  // The same length rule as every other upload command, checked before anything changes:
  // a namespace is held for the rest of the run once it is looked at.
  const bool named = ns && !is_blank(*ns);
  if (named && ns->size() > kMaxNamespaceBytes) return std::unexpected(UploadError::of(UploadErrorKind::InvalidRequest));
  // Running tasks are found by queue id alone, whatever the namespace. This comes before the queue
  // is read, so a load or remove error can be returned although the task was already cancelled.
  bool found = context_.running.cancel(queue_id);
  if (found) context_.budget->drop_cancelled_waiters();
  if (named) {
    auto items = context_.queue.load(*ns);
    if (!items) return std::unexpected(items.error());
    bool queued = std::any_of(items->begin(), items->end(), [&](const auto& item) { return item.id == queue_id; });
    if (queued) {
      if (auto removed = context_.queue.remove(*ns, queue_id); !removed) return std::unexpected(removed.error());
      found = true;
    }
  }
  return found;
}

// Also clears the count the page reported, but returns only the number of native tasks.
std::uint64_t UploadManager::cancel_all_uploads() {
  const std::uint64_t running = context_.running.cancel_all();
  web_upload_count_.store(0);
  context_.budget->drop_cancelled_waiters();
  return running;
}

std::expected<void, UploadError> UploadManager::cancel_uploads_and_exit(host::AppControl& app) {
  context_.running.cancel_all();
  web_upload_count_.store(0);
  context_.budget->drop_cancelled_waiters();
  for (int check = 1;; ++check) {
    if (context_.running.count() == 0) break;
    // The count is tested before each sleep, so 100 polls of 50 ms mean 99 sleeps, about 4.95 s.
    // On StillStopping the cancellations stand, but the queue is not flushed here and exit is not
    // requested.
    if (check >= stop_polls_) return std::unexpected(UploadError::of(UploadErrorKind::StillStopping));
    std::this_thread::sleep_for(stop_poll_);
  }
  // What the ended tasks recorded is stored before the process goes; the exit goes ahead
  // even when the cache refuses it.
  (void)context_.queue.flush();
  app.exit(0);
  return {};
}

// Two separate reads without a common lock, so the sum may mix moments while uploads start or end.
std::uint64_t UploadManager::combined_upload_count() const {
  return context_.running.count() + web_upload_count_.load();
}

void UploadManager::set_web_upload_count(std::uint64_t count) {
  web_upload_count_.store(std::min(count, kMaxWebUploads));
}

std::expected<std::vector<std::string>, UploadError> UploadManager::upload_dropped_paths(
    const std::vector<std::string>& paths, const std::optional<std::string>& drop_id, const std::string& folder,
    const std::string& native_key, const std::string& ns, host::FileScope* scope) {
  if (auto checked = check_upload_arguments(folder, native_key, ns); !checked) return std::unexpected(checked.error());
  auto fail = [](UploadErrorKind kind) { return std::unexpected(UploadError::of(kind)); };

  // An empty drop id counts as none. With an id, the claim alone decides: a failed claim never
  // falls back to the scope.
  if (drop_id && !drop_id->empty()) {
    if (!is_lower_hex(*drop_id, 32)) return fail(UploadErrorKind::Unavailable);
    auto validated = validate_dropped_paths(paths);
    if (!validated) return fail(UploadErrorKind::Unavailable);
    // Claimed before anything is queued, so the id is spent even if enqueue_files then fails.
    if (auto claimed = drops_.claim(*drop_id, *validated); !claimed) return std::unexpected(claimed.error());
    return enqueue_files(*validated, folder, native_key, ns);
  }

  auto validated = validate_dropped_paths(paths);
  if (!validated) return fail(UploadErrorKind::Unavailable);
  if (drops_.vouch_for_all(*validated)) return enqueue_files(*validated, folder, native_key, ns);

  // Not all recently dropped: only the host's file-access scope can vouch for them.
  auto again = validate_dropped_paths(paths);
  if (!again) return fail(UploadErrorKind::Unavailable);
  // One path outside the scope, or no scope at all, refuses the whole list before any file is
  // queued. The paths checked are the very ones passed on.
  for (const auto& path : *again)
    if (!scope || !scope->is_allowed(path)) return fail(UploadErrorKind::ScopeDenied);
  return enqueue_files(*again, folder, native_key, ns);
}

std::expected<std::vector<std::string>, UploadError> UploadManager::select_and_upload(const std::string& folder,
                                                                                   const std::string& native_key,
                                                                                   const std::string& ns,
                                                                                   host::FileDialog& dialog,
                                                                                   host::FileScope* scope) {
  if (auto checked = check_upload_arguments(folder, native_key, ns); !checked) return std::unexpected(checked.error());
  auto chosen = dialog.pick_files(kDialogTitle);
  // Checked for the whole selection first, so one bad path leaves the scope unchanged.
  for (const auto& path : chosen)
    if (path.empty() || !path.is_absolute()) return std::unexpected(UploadError::of(UploadErrorKind::InvalidRequest));
  // What the user picked is what the page may upload again later, under the name the
  // dialog gave and under the canonical name the queue records.
  if (scope) {
    for (const auto& path : chosen) {
      scope->allow(path);
      // A path that cannot be canonicalised is passed over here; enqueue_files meets the same
      // failure and reports it.
      if (auto canonical = platform::canonical_path(path)) scope->allow(*canonical);
    }
  }
  return enqueue_files(chosen, folder, native_key, ns);
}

}  // namespace lumora::upload
