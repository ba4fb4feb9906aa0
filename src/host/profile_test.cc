/*
 * Checks where the web profile is placed, how an old one is moved in and that the result is closed
 * to other users. The table tests feed profile_places made-up environments and touch no files. The
 * folder tests work on real files in a scratch folder: the fixture computes the places and fixes
 * the umask, a test lays out files, runs prepare_profile or make_profile_private, and most then
 * read back content or modes.
 */
#include "host/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/testing/scratch_folder.h"

namespace lumora::host {
namespace {

namespace fs = std::filesystem;

// A name missing from the map reads as unset and one mapped to "" as set but empty; profile_places
// has to treat both alike for XDG_CACHE_HOME.
Environment environment_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

struct PlacesCase {
  const char* name;
  std::map<std::string, std::string> environment;
  std::string cache;  // empty: no cache folder can be found
  std::string old_cache;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const PlacesCase& c, std::ostream* out) { *out << c.name; }

class WhereTheProfileLies : public ::testing::TestWithParam<PlacesCase> {};

TEST_P(WhereTheProfileLies, LieInTheDataFolderAndTheCacheHomeAsWebKitFindsIt) {
  const PlacesCase& c = GetParam();
  auto places = profile_places("/home/zoe/.local/share/Lumora", "Lumora", "app.lumora.desktop",
                               environment_of(c.environment));
  if (c.cache.empty()) {
    ASSERT_FALSE(places);
    EXPECT_EQ(places.error().detail, "XDG_CACHE_HOME and HOME are not available");
    return;
  }
  ASSERT_TRUE(places) << places.error().describe();
  EXPECT_EQ(places->profile.data, "/home/zoe/.local/share/Lumora/web");
  EXPECT_EQ(places->profile.cookies(), "/home/zoe/.local/share/Lumora/web/cookies.sqlite");
  EXPECT_EQ(places->profile.cache, c.cache);
  EXPECT_EQ(places->old_data, "/home/zoe/.local/share/app.lumora.desktop");
  EXPECT_EQ(places->old_cache, c.old_cache);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WhereTheProfileLies,
    ::testing::Values(
        PlacesCase{"CacheHomeSet", {{"XDG_CACHE_HOME", "/var/cache/zoe"}, {"HOME", "/home/zoe"}},
                   "/var/cache/zoe/Lumora", "/var/cache/zoe/app.lumora.desktop"},
        PlacesCase{"CacheHomeEmptyMeansTheDefault", {{"XDG_CACHE_HOME", ""}, {"HOME", "/home/zoe"}},
                   "/home/zoe/.cache/Lumora", "/home/zoe/.cache/app.lumora.desktop"},
        PlacesCase{"OnlyHome", {{"HOME", "/home/zoe"}}, "/home/zoe/.cache/Lumora", "/home/zoe/.cache/app.lumora.desktop"},
        PlacesCase{"Neither", {}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The mode is set by chmod once the file exists, so neither the umask nor a default access list
// alters it. Parent folders made on the way get no chmod: under umask 022 they come out as 0755.
void write(const fs::path& file, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  ::chmod(file.c_str(), mode);
}

// A file that cannot be opened reads as "", so a missing file fails a comparison with the expected
// text.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Looks at a link itself, not its target. A path that is not there gives 0, which no check for
// 0700 or 0600 accepts.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Covers the folder itself and what lies below it. Links are left out, as Linux reports them as
// 0777 whatever they point to.
std::vector<std::string> open_to_others(const fs::path& folder) {
  std::vector<std::string> found;
  if (mode_of(folder) & 077) found.push_back(folder.string());
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (!entry.is_symlink() && (mode_of(entry.path()) & 077)) found.push_back(entry.path().string());
  return found;
}

class ProfileFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixed, so that test files come out readable by others whatever umask the run was started
    // under. The umask belongs to the whole process, hence the reset in TearDown.
    old_umask_ = ::umask(022);
    auto found = profile_places(scratch_.path() / "share" / "Lumora", "Lumora", "app.lumora.desktop",
                                environment_of({{"XDG_CACHE_HOME", (scratch_.path() / "cache").string()}}));
    ASSERT_TRUE(found);
    places_ = *found;
    fs::create_directories(scratch_.path() / "share" / "Lumora");
  }
  void TearDown() override { ::umask(old_umask_); }

  // What WebKit's defaults left for the program name, modes as under umask 022.
  void make_old_profile() {
    write(places_.old_data / "localstorage" / "https_localhost_8443.localstorage", "stored");
    write(places_.old_data / "databases" / "indexeddb" / "v1" / "https_localhost_8443" / "IndexedDB.sqlite3", "record");
    write(places_.old_data / "hsts-storage.sqlite", "hsts");
    write(places_.old_data / "mediakeys" / "v1" / "salt", "salt", 0600);
    write(places_.old_cache / "WebKitCache" / "Version 17" / "salt", "cache salt", 0600);
    write(places_.old_cache / "WebKitCache" / "Version 17" / "Records" / "entry", "cached");
  }

  test_support::ScratchFolder scratch_{"lumora-profile-test"};
  ProfilePlaces places_;
  mode_t old_umask_ = 022;
};

TEST_F(ProfileFolders, AnOldProfileMovesInOnceWithEveryFileInItsPlaceAndTheOldFoldersGo) {
  make_old_profile();
  std::vector<std::string> notes;
  ASSERT_TRUE(prepare_profile(places_, notes));
  EXPECT_EQ(notes, std::vector<std::string>{});

  const WebProfile& p = places_.profile;
  EXPECT_EQ(read(p.data / "localstorage" / "https_localhost_8443.localstorage"), "stored");
  EXPECT_EQ(read(p.data / "databases" / "indexeddb" / "v1" / "https_localhost_8443" / "IndexedDB.sqlite3"), "record");
  EXPECT_EQ(read(p.data / "mediakeys" / "v1" / "salt"), "salt");
  // Given a cache folder, WebKit keeps its HSTS list there.
  EXPECT_EQ(read(p.cache / "hsts-storage.sqlite"), "hsts");
  EXPECT_FALSE(fs::exists(p.data / "hsts-storage.sqlite"));
  EXPECT_EQ(read(p.cache / "WebKitCache" / "Version 17" / "Records" / "entry"), "cached");
  EXPECT_FALSE(fs::exists(places_.old_data));
  EXPECT_FALSE(fs::exists(places_.old_cache));

  // Nothing that moved is open to others, and the start-up walk finds nothing left to narrow.
  make_profile_private(p);
  EXPECT_EQ(open_to_others(p.data), std::vector<std::string>{});
  EXPECT_EQ(open_to_others(p.cache), std::vector<std::string>{});
  // 0644 & 07700 is 0600 and, for the folder, 0755 & 07700 is 0700: the owner's bits stay as they
  // were.
  EXPECT_EQ(mode_of(p.data / "localstorage" / "https_localhost_8443.localstorage"), 0600);
  EXPECT_EQ(mode_of(p.data / "localstorage"), 0700);

  // Once moved, a later start finds nothing to move and changes nothing.
  ASSERT_TRUE(prepare_profile(places_, notes));
  EXPECT_EQ(notes, std::vector<std::string>{});
  EXPECT_EQ(read(p.data / "localstorage" / "https_localhost_8443.localstorage"), "stored");
}

TEST_F(ProfileFolders, WhatTheProfileAlreadyHoldsWinsOverAnOldCopyLeftBesideIt) {
  // The clash is found by top-level name: localstorage exists in the new folder, so the old
  // localstorage stays behind whole and is deleted with the old folder, which still counts as
  // fully moved.
  write(places_.profile.data / "localstorage" / "https_localhost_8443.localstorage", "newer", 0600);
  make_old_profile();
  std::vector<std::string> notes;
  ASSERT_TRUE(prepare_profile(places_, notes));
  EXPECT_EQ(read(places_.profile.data / "localstorage" / "https_localhost_8443.localstorage"), "newer");
  EXPECT_EQ(read(places_.profile.data / "mediakeys" / "v1" / "salt"), "salt") << "what was missing still moves";
  EXPECT_FALSE(fs::exists(places_.old_data));
}

TEST_F(ProfileFolders, FoldersArePrivateAndWhatTheWebViewWritesLaterIsToo) {
  fs::create_directories(places_.profile.data);
  ::chmod(places_.profile.data.c_str(), 0755);  // left open by an earlier start
  std::vector<std::string> notes;
  ASSERT_TRUE(prepare_profile(places_, notes));
  EXPECT_EQ(mode_of(places_.profile.data), 0700);
  EXPECT_EQ(mode_of(places_.profile.cache), 0700);

  // Room to spare: the list prepare_profile sets takes 28 bytes, a 4-byte version and three 8-byte
  // entries. Only the error for missing support skips the test.
  char acl[64];
  if (::getxattr(places_.profile.data.c_str(), "system.posix_acl_default", acl, sizeof acl) < 0 &&
      (errno == ENOTSUP || errno == EOPNOTSUPP))
    GTEST_SKIP() << "this file system keeps no access lists; the start-up walk narrows files instead";
  // As WebKit's storage writes them: asking for 0644 and 0755 under umask 022.
  for (const fs::path& folder : {places_.profile.data, places_.profile.cache}) {
    // Under a default access list the umask is not applied; the requested mode is cut by the list,
    // which gives group and others nothing: 0755 becomes 0700 and 0644 becomes 0600. The file is
    // made inside the new folder, so it also shows that subfolders inherit the list.
    const fs::path created = folder / "databases";
    ASSERT_EQ(::mkdir(created.c_str(), 0755), 0);
    const fs::path file = created / "IndexedDB.sqlite3";
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(mode_of(created), 0700) << created;
    EXPECT_EQ(mode_of(file), 0600) << file;
  }
}

TEST_F(ProfileFolders, AFileInTheProfileFoldersPlaceIsAnError) {
  // This makes the parent folders and then a plain file called web, where prepare_profile needs a
  // folder.
  write(places_.profile.data, "not a folder");
  std::vector<std::string> notes;
  EXPECT_FALSE(prepare_profile(places_, notes));
}

TEST_F(ProfileFolders, TheWalkNarrowsTheProfileButFollowsNoLinkOutOfIt) {
  std::vector<std::string> notes;
  ASSERT_TRUE(prepare_profile(places_, notes));
  const fs::path outside = scratch_.path() / "outside.txt";
  write(outside, "not the profile's");
  fs::create_symlink(outside, places_.profile.data / "link");
  write(places_.profile.data / "loose", "x", 0664);
  make_profile_private(places_.profile);
  EXPECT_EQ(mode_of(places_.profile.data / "loose"), 0600);
  // chmod follows links, so without the link check in the walk this file's 0644 would have become
  // 0600.
  EXPECT_EQ(mode_of(outside), 0644);
}

}  // namespace
}  // namespace lumora::host
