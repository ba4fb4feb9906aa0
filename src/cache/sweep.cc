// Reclaims what crashes leave behind: ".tmp" payloads whose write never finished, ".bin"
// payloads whose row never committed (or whose removal failed), and key-file temporaries.
// Only files at least an hour old are touched, and each is re-checked under the store's
// lock just before it goes, so a write in progress (here or in another process, whose
// files are always fresh) is never raced.

#include <thread>

#include "cache/database.h"
#include "cache/payload_files.h"
#include "cache/store.h"

namespace lumora::cache {
namespace {

bool is_key_temp_name(const std::string& name) {
  // "master." + 16 hex digits + ".tmp"
  if (name.size() != 7 + 16 + 4 || !name.starts_with("master.") || !name.ends_with(".tmp")) return false;
  for (std::size_t i = 7; i < 7 + 16; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool old_enough(const std::filesystem::directory_entry& entry, std::chrono::seconds min_age) {
  std::error_code ec;
  auto written = entry.last_write_time(ec);
  if (ec) return false;
  return std::filesystem::file_time_type::clock::now() - written >= min_age;
}

}  // namespace

std::expected<SweepReport, CacheError> CacheStore::sweep_orphans(std::chrono::seconds min_age) {
  SweepReport report;
  auto remove = [&](const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::remove(path, ec)) ++report.removed;
    else if (ec) ++report.failed;
  };

  std::error_code ec;
  const std::filesystem::path payloads = folder_ / "payloads";
  std::filesystem::recursive_directory_iterator it(
      payloads, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    std::string relative = "payloads/" + entry.path().lexically_relative(payloads).generic_string();
    std::string stored = stored_path_for(relative);
    if (stored.empty() || !old_enough(entry, min_age)) continue;  // not ours, or maybe in use

    std::lock_guard lock(mutex_);
    if (writing_.contains(stored)) continue;
    if (relative == stored) {
      Query q = db_->query(Sql::PathReferenced);
      int rc = q.bind(1, stored).step();
      if (rc == SQLITE_ROW) continue;
      if (rc != SQLITE_DONE) return std::unexpected(db_->failure());
    }
    remove(entry.path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(CacheError::io("list " + payloads.string() + ": " + ec.message()));

  ec.clear();
  std::filesystem::directory_iterator files(folder_, ec);
  for (; !ec && files != std::filesystem::directory_iterator(); files.increment(ec)) {
    if (is_key_temp_name(files->path().filename().string()) && old_enough(*files, min_age))
      remove(files->path());
  }
  return report;
}

void schedule_orphan_sweep(const std::shared_ptr<CacheStore>& store, std::chrono::seconds delay) {
  std::thread([weak = std::weak_ptr<CacheStore>(store), delay] {
    std::this_thread::sleep_for(delay);
    if (auto alive = weak.lock()) (void)alive->sweep_orphans(std::chrono::hours(1));
  }).detach();
}

}  // namespace lumora::cache
