#include "host/profile.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace lumora::host {
namespace {

namespace fs = std::filesystem;

// WebKit keeps its HSTS list beside its HTTP cache once it is given a cache folder of its
// own; under its defaults it lay with the rest of the data.
constexpr std::string_view kHstsFile = "hsts-storage.sqlite";

// Narrows a folder that others can reach; cheap, so done on every start.
void narrow_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0)
    (void)::chmod(folder.c_str(), st.st_mode & 07700);
}

// A default access list of the owner alone: whatever is created below `folder` gets no
// permission for group or others, whatever mode its creator asked for and whatever the
// umask (POSIX.1e default ACL: the owner, the owning group, others). Linux keeps it as an
// extended attribute in this little-endian form. A file system without access lists
// refuses; what is created there keeps the umask's modes, which the start-up walk narrows.
void keep_new_entries_private(const fs::path& folder) {
  struct Entry {
    std::uint16_t tag, permissions;
    std::uint32_t id;
  };
  constexpr std::uint32_t kVersion = 2;
  constexpr std::uint32_t kNoId = 0xffffffff;
  constexpr Entry kEntries[] = {{0x01, 07, kNoId}, {0x04, 0, kNoId}, {0x20, 0, kNoId}};  // user, group, other
  unsigned char value[sizeof kVersion + sizeof kEntries];
  static_assert(sizeof(Entry) == 8);
  std::memcpy(value, &kVersion, sizeof kVersion);
  std::memcpy(value + sizeof kVersion, kEntries, sizeof kEntries);
  (void)::setxattr(folder.c_str(), "system.posix_acl_default", value, sizeof value, 0);
}

// What moved in from an old profile was made under the umask and has no access list of its
// own: narrowed now, and each of its folders given the list, so what WebKit adds inside later
// is private too. Only on the one start that moves.
void make_moved_private(const fs::path& moved) {
  struct stat st {};
  if (::lstat(moved.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  (void)::chmod(moved.c_str(), st.st_mode & 07700);
  if (!S_ISDIR(st.st_mode)) return;
  keep_new_entries_private(moved);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(moved, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) != 0 || S_ISLNK(entry.st_mode)) continue;
    (void)::chmod(it->path().c_str(), entry.st_mode & 07700);
    if (S_ISDIR(entry.st_mode)) keep_new_entries_private(it->path());
  }
}

bool exists_unfollowed(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// One entry of the old profile into its new place: a rename on the same file system, a copy
// then removal across file systems. An entry the new profile already has stays behind (the
// new one is what the web view has used since) and goes with the old folder.
bool move_entry(const fs::path& from, const fs::path& to, std::vector<std::string>& notes) {
  if (exists_unfollowed(to)) return true;
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) {
    notes.push_back("could not move " + from.string() + " to " + to.string() + ": " + std::strerror(errno));
    return false;
  }
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    notes.push_back("could not copy " + from.string() + " to " + to.string() + ": " + ec.message());
    fs::remove_all(to, ec);
    return false;
  }
  fs::remove_all(from, ec);
  return true;
}

// Moves everything in `old_folder` into `into` (the HSTS list into `hsts_into`), then removes
// the old folder. Nothing to do, and no system call beyond one lstat, when it is not there.
void move_old_folder(const fs::path& old_folder, const fs::path& into, const fs::path& hsts_into,
                     std::vector<std::string>& notes) {
  struct stat st {};
  if (::lstat(old_folder.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    notes.push_back(old_folder.string() + " is not a folder; left as it is");
    return;
  }
  bool all_moved = true;
  std::error_code ec;
  for (fs::directory_iterator it(old_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    const fs::path& target = name == kHstsFile ? hsts_into : into;
    const bool moved = move_entry(it->path(), target / name, notes);
    if (moved) make_moved_private(target / name);
    all_moved = moved && all_moved;
  }
  if (ec) {
    notes.push_back("could not read " + old_folder.string() + ": " + ec.message());
    return;
  }
  if (all_moved) fs::remove_all(old_folder, ec);
  if (ec) notes.push_back("could not remove " + old_folder.string() + ": " + ec.message());
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::expected<ProfilePlaces, platform::OsError> profile_places(const fs::path& data_folder, std::string_view product,
                                                               std::string_view program,
                                                               const Environment& environment) {
  // The cache home as GLib (and so WebKit) finds it: the variable when set and not empty.
  fs::path cache_home;
  if (auto xdg = environment("XDG_CACHE_HOME"); xdg && !xdg->empty()) {
    cache_home = *xdg;
  } else if (auto home = environment("HOME"); home && !home->empty()) {
    cache_home = fs::path(*home) / ".cache";
  } else {
    return std::unexpected(platform::OsError{0, {}, "XDG_CACHE_HOME and HOME are not available"});
  }
  ProfilePlaces places;
  places.profile.data = data_folder / "web";
  places.profile.cache = cache_home / std::string(product);
  // The data folder is <data home>/<product>, the data home WebKit's defaults used too.
  places.old_data = data_folder.parent_path() / std::string(program);
  places.old_cache = cache_home / std::string(program);
  return places;
}

std::expected<void, platform::OsError> prepare_profile(const ProfilePlaces& places, std::vector<std::string>& notes) {
  for (const fs::path& folder : {places.profile.data, places.profile.cache}) {
    if (auto made = platform::create_private_folders(folder); !made) return std::unexpected(made.error());
    narrow_folder(folder);
    keep_new_entries_private(folder);
  }
  move_old_folder(places.old_data, places.profile.data, places.profile.cache, notes);
  move_old_folder(places.old_cache, places.profile.cache, places.profile.cache, notes);
  return {};
}

void make_profile_private(const WebProfile& profile) {
  for (const fs::path& folder : {profile.data, profile.cache}) {
    if (folder.empty()) continue;
    narrow_folder(folder);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      // Links are not followed; what is not the user's cannot be changed and stays.
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) continue;
      (void)::chmod(it->path().c_str(), st.st_mode & 07700);
    }
  }
}

}  // namespace lumora::host
