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

constexpr std::size_t kMaxResumeIds = 512;
constexpr std::uint64_t kMaxWebUploads = 1000;

// The same blank test as the cache's namespaces (Unicode White_Space), so a namespace the
// queue could never be stored under is refused before anything else happens.
using cache::is_blank;

}  // namespace

std::expected<void, UploadError> check_upload_arguments(std::string_view folder, std::string_view native_key,
                                                     std::string_view ns) {
  const auto invalid = std::unexpected(UploadError::of(UploadErrorKind::InvalidRequest));
  bool folder_ok = folder == "/" || (folder.size() <= 1024 && folder.starts_with('/') &&
                                     folder.find("..") == std::string_view::npos &&
                                     folder.find('\\') == std::string_view::npos &&
                                     folder.find('\0') == std::string_view::npos);
  if (!folder_ok) return invalid;
  if (ns.size() > 255 || is_blank(ns)) return invalid;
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

UploadManager::UploadManager(std::shared_ptr<QueueStorage> storage, std::shared_ptr<net::HttpEngine> engine,
                             host::EventEmitter& events, Executors executors, UploadManagerOptions options)
    : queue_(std::move(storage)),
      engine_(std::move(engine)),
      events_(events),
      options_(std::move(options)),
      budget_(ChunkBudget::create(options_.chunk_buffers, kChunkSize)),
      task_pool_(&executors.tasks),
      blocking_pool_(&executors.blocking) {}

bool UploadManager::emit_progress(const UploadQueueItem& item) {
  std::uint64_t sent = bytes_sent(item);
  std::uint64_t percent = 100;
  if (item.size != 0) {
    std::uint64_t scaled = sent > UINT64_MAX / 100 ? UINT64_MAX : sent * 100;
    percent = std::min<std::uint64_t>(scaled / item.size, 100);
  }
  Json payload = Json::object();
  payload["queueId"] = item.id;
  payload["uploadId"] = item.upload_id;
  payload["name"] = item.filename;
  payload["percent"] = percent;
  payload["bytesSent"] = sent;
  payload["totalBytes"] = item.size;
  return events_.emit(kProgressEvent, payload);
}

std::expected<std::vector<std::string>, UploadError> UploadManager::enqueue_files(
    const std::vector<std::filesystem::path>& paths, const std::string& folder, const std::string& native_key,
    const std::string& ns) {
  const auto invalid = std::unexpected(UploadError::of(UploadErrorKind::InvalidRequest));
  std::vector<std::string> ids;
  for (const auto& path : paths) {
    auto canonical = platform::canonical_path(path);
    if (!canonical) return invalid;
    auto info = platform::file_info(*canonical);
    if (!info || !info->regular) return invalid;
    std::string filename = canonical->filename().string();
    if (filename.empty() || !is_valid_utf8(filename)) return invalid;
    auto modified = millis_since_epoch(info->modified_seconds, info->modified_nanoseconds);
    if (!modified) return invalid;
    auto queue_id = new_queue_id();
    auto upload_id = new_upload_id();
    if (!queue_id || !upload_id) return std::unexpected(UploadError::of(UploadErrorKind::SystemFailure));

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

    if (auto saved = queue_.upsert(ns, item); !saved) return std::unexpected(saved.error());
    if (!emit_progress(item)) return std::unexpected(UploadError::of(UploadErrorKind::Unavailable));
    start_upload_task(ns, native_key, item);
    ids.push_back(item.id);
  }
  return ids;
}

bool UploadManager::start_upload_task(const std::string& ns, const std::string& native_key,
                                      const UploadQueueItem& item) {
  {
    std::lock_guard lock(active_lock_);
    if (active_uploads_.contains(item.id)) return false;
    active_uploads_.emplace(item.id, net::new_cancel_flag());
  }
  active_count_.fetch_add(1);
  std::make_shared<UploadTask>(shared_from_this(), ns, native_key, item)->start();
  return true;
}

net::CancelFlag UploadManager::cancel_flag_for(const std::string& queue_id) {
  std::lock_guard lock(active_lock_);
  auto [it, inserted] = active_uploads_.try_emplace(queue_id, nullptr);
  if (inserted || !it->second) it->second = net::new_cancel_flag();
  return it->second;
}

void UploadManager::task_ended(const std::string& queue_id) {
  {
    std::lock_guard lock(active_lock_);
    active_uploads_.erase(queue_id);
  }
  // The last upload gives its chunk buffers back to the system.
  if (active_count_.fetch_sub(1) == 1) budget_->trim();
}

std::expected<std::vector<std::string>, UploadError> UploadManager::resume_uploads(
    const std::string& native_key, const std::string& ns, const std::optional<std::vector<std::string>>& ids) {
  if (auto checked = check_upload_arguments("/", native_key, ns); !checked) return std::unexpected(checked.error());
  auto items = queue_.load(ns);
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
  bool found = false;
  {
    std::lock_guard lock(active_lock_);
    if (auto it = active_uploads_.find(queue_id); it != active_uploads_.end()) {
      it->second->store(true);
      found = true;
    }
  }
  if (found) budget_->drop_cancelled_waiters();
  if (ns && !is_blank(*ns)) {
    auto items = queue_.load(*ns);
    if (!items) return std::unexpected(items.error());
    bool queued = std::any_of(items->begin(), items->end(), [&](const auto& item) { return item.id == queue_id; });
    if (queued) {
      if (auto removed = queue_.remove(*ns, queue_id); !removed) return std::unexpected(removed.error());
      found = true;
    }
  }
  return found;
}

std::uint64_t UploadManager::cancel_all_uploads() {
  std::uint64_t running;
  {
    std::lock_guard lock(active_lock_);
    for (auto& [id, flag] : active_uploads_) flag->store(true);
    running = active_uploads_.size();
  }
  web_upload_count_.store(0);
  budget_->drop_cancelled_waiters();
  return running;
}

std::expected<void, UploadError> UploadManager::cancel_uploads_and_exit(host::AppControl& app) {
  {
    std::lock_guard lock(active_lock_);
    for (auto& [id, flag] : active_uploads_) flag->store(true);
  }
  web_upload_count_.store(0);
  budget_->drop_cancelled_waiters();
  for (int check = 1;; ++check) {
    if (active_count_.load() == 0) break;
    if (check >= options_.stop_polls) return std::unexpected(UploadError::of(UploadErrorKind::StillStopping));
    std::this_thread::sleep_for(options_.stop_poll);
  }
  app.exit(0);
  return {};
}

std::uint64_t UploadManager::combined_upload_count() const {
  return active_count_.load() + web_upload_count_.load();
}

void UploadManager::set_web_upload_count(std::uint64_t count) {
  web_upload_count_.store(std::min(count, kMaxWebUploads));
}

}  // namespace lumora::upload
