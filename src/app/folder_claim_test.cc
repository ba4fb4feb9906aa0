// Claiming the data folder: this Lumora's, another running one's, or refused because the
// lock file may be another user's. Real folders, files and locks in a temporary data home.
#include "app/folder_claim.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app/testing/data_home.h"

namespace lumora::app {
namespace {

class FolderClaimTest : public testing::DataHomeTest {};

// The lock file decides whether this start works on the data folder or hands over to the
// Lumora already running. One that another user owns, or that others could reach before the
// folder was made private, may be held by that user to keep Lumora from starting at all, so
// it is refused out loud instead of being taken for a running Lumora (or used).
TEST_F(FolderClaimTest, ALockFileOthersCouldOwnOrReachIsNotTrusted) {
  struct Case {
    const char* name;
    bool owned_by_another;    // chown to "nobody" (needs root)
    mode_t lock_mode;         // the lock file's mode as found
    mode_t folder_mode;       // the data folder's mode as found, before the start narrows it
    bool held;                // someone holds the lock when Lumora starts
    const char* outcome;
  };
  const Case cases[] = {
      {"own, private, free", false, 0600, 0700, false, "ours"},
      {"own, private, held", false, 0600, 0700, true, "held by another"},
      {"own, readable by others in a folder they could enter, held", false, 0644, 0755, true, "not trusted"},
      {"own, readable by others in a folder they could enter, free", false, 0644, 0755, false, "ours"},
      {"own, private, in a folder others could write, held", false, 0600, 0777, true, "not trusted"},
      {"own, private, in a folder its group could write, held", false, 0600, 0770, true, "not trusted"},
      {"own, private, in a folder others could write, free", false, 0600, 0777, false, "ours"},
      {"another's, private, free", true, 0600, 0700, false, "not trusted"},
      {"another's, private, held", true, 0600, 0700, true, "not trusted"},
      {"another's, open to all, free", true, 0666, 0777, false, "not trusted"},
  };
  const passwd* nobody = ::getpwnam("nobody");
  const std::filesystem::path data = root_ / "Lumora";
  const std::filesystem::path lock_file = data / "instance.lock";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owned_by_another && (::geteuid() != 0 || !nobody)) {
      std::fprintf(stderr, "row left out, it needs root and the user nobody: %s\n", c.name);
      continue;
    }
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    std::ofstream(lock_file) << "";
    ASSERT_EQ(::chmod(lock_file.c_str(), c.lock_mode), 0);
    if (c.owned_by_another) {
      ASSERT_EQ(::chown(lock_file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    ASSERT_EQ(::chmod(data.c_str(), c.folder_mode), 0);
    // flock locks belong to the open file, so a second open in this process stands in
    // for another process (of whichever user) holding it.
    const int holder = c.held ? ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (c.held) {
      ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    }

    std::filesystem::path folder;
    auto claimed = claim_folder("Lumora", folder);
    std::string outcome;
    if (claimed) outcome = *claimed ? "ours" : "held by another";
    else if (claimed.error().description.find("not trusted") != std::string::npos) outcome = "not trusted";
    else outcome = "failed: " + claimed.error().description;
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(folder, data);
    if (!claimed) {
      EXPECT_NE(claimed.error().description.find(lock_file.string()), std::string::npos) << claimed.error().description;
    }
    if (holder >= 0) ::close(holder);
  }
}

}  // namespace
}  // namespace lumora::app
