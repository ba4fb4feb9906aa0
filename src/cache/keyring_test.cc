// The master key against a real Secret Service: gnome-keyring-daemon in a private D-Bus
// session. Each step runs in its own process (cache_probe), as separate application
// starts would.

#include <gtest/gtest.h>

#include <fstream>

#include "cache/testing/private_keyring.h"
#include "platform/platform.h"

namespace lumora::cache {
namespace {

using testing::PrivateSession;
using testing::ProgramResult;

// The build supplies the probe's path through this macro; as a std::string it can go straight into
// the argument lists below.
const std::string kProbe = LUMORA_CACHE_PROBE;

// Key file layout on Linux: version, key id, nonce, sealed 32-byte key, tag.
constexpr std::size_t kKeyFileSize = 1 + 16 + 12 + 32 + 16;

std::string describe(const ProgramResult& r) {
  return "exit " + std::to_string(r.exit_code) + ": " + r.output;
}

// value() throws when the read fails, so a missing key file fails the test instead of comparing as
// empty bytes.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) { return platform::read_file(p).value(); }

// GoogleTest builds a new fixture for each test, so no keyring, key file or cache entry carries
// over from one test to the next. Tests check failure() first, since the probe's errors mean
// nothing in a session that did not come up.
class KeyringTest : public ::testing::Test {
 protected:
  std::filesystem::path cache() const { return session_.root() / "cache"; }
  // Takes the arguments by value so that the program's path can be put in front; callers pass only
  // what follows it.
  ProgramResult probe(std::vector<std::string> args, const PrivateSession& session) const {
    args.insert(args.begin(), kProbe);
    return session.run(args);
  }
  PrivateSession session_;
};

TEST_F(KeyringTest, FirstStartCreatesTheKeyThroughTheKeyringAndLaterStartsReadIt) {
  ASSERT_EQ(session_.failure(), "");
  ProgramResult put = probe({"put", cache(), "ns", "k", "{\"hello\":1}"}, session_);
  ASSERT_EQ(put.exit_code, 0) << describe(put);
  EXPECT_EQ(std::filesystem::file_size(cache() / "master.key"), kKeyFileSize);

  // The keyring holds one wrapping key under the application's own schema.
  ProgramResult items =
      session_.run({"secret-tool", "search", "--all", "xdg:schema", "lumora.desktop.MasterKeyWrap"});
  ASSERT_EQ(items.exit_code, 0) << describe(items);
  EXPECT_NE(items.output.find("attribute.key-id = "), std::string::npos) << items.output;

  // Read between the two starts, so that a second start that sealed the same key afresh would show
  // in the last check.
  auto key_file = read_bytes(cache() / "master.key");
  ProgramResult get = probe({"get", cache(), "ns", "k"}, session_);
  ASSERT_EQ(get.exit_code, 0) << describe(get);
  EXPECT_EQ(get.output, "{\"hello\":1}\n");
  EXPECT_EQ(read_bytes(cache() / "master.key"), key_file) << "an existing key file is only read";
}

TEST_F(KeyringTest, TwoFirstStartsAtOnceEndWithOneKeyBothUse) {
  ASSERT_EQ(session_.failure(), "");
  // A fresh keyring and a fresh folder: both processes create a wrapping key and a master
  // key; one key file must stand and both must read each other's entries.
  auto go = session_.root() / "go";
  pid_t a = session_.start({kProbe, "race", cache(), "first", "second", go}, -1);
  pid_t b = session_.start({kProbe, "race", cache(), "second", "first", go}, -1);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // The file appears only after both processes have been started with its path. The temporary
  // stream closes at the end of the statement, so the byte is written out before the waits begin.
  std::ofstream(go).put('1');
  EXPECT_EQ(testing::wait_for(a), 0);
  EXPECT_EQ(testing::wait_for(b), 0);
  // Any name beginning with "master." counts, so a temporary file such as master.ab12.tmp, left by
  // the process that lost the rename, would stand next to master.key and fail the comparison.
  std::vector<std::string> key_files;
  for (const auto& e : std::filesystem::directory_iterator(cache()))
    if (e.path().filename().string().starts_with("master.")) key_files.push_back(e.path().filename());
  EXPECT_EQ(key_files, std::vector<std::string>{"master.key"});
  // A process that took no part in the race reads an entry, which shows that the key file left on
  // disk is the one the entry was sealed under.
  ProgramResult third = probe({"get", cache(), "race", "first"}, session_);
  EXPECT_EQ(third.output, "\"first\"\n") << describe(third);
}

TEST_F(KeyringTest, UnusableKeyFilesStopTheStartAndStayAsTheyAre) {
  ASSERT_EQ(session_.failure(), "");
  ASSERT_EQ(probe({"put", cache(), "ns", "k", "1"}, session_).exit_code, 0);
  const auto original = read_bytes(cache() / "master.key");

  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* diagnostic;
  };
  // The key id fills bytes 1 to 16, after the version byte, so byte 5 changes the id and nothing
  // else.
  auto other_key_id = original;
  other_key_id[5] ^= 0xFF;  // names a wrapping key this keyring does not hold
  // The last byte belongs to the tag. The key id still matches, so the wrapping key is found and
  // the failure comes from authentication.
  auto damaged = original;
  damaged.back() ^= 0x01;
  // The third case keeps 20 of 77 bytes: version, key id and three bytes of the nonce, with no
  // sealed key at all.
  std::vector<Case> cases = {
      {"other keyring", other_key_id, "data protection failed: the desktop keyring does not hold the key"},
      {"damaged", damaged, "data protection failed: the key file is damaged"},
      {"truncated", std::vector<std::uint8_t>(original.begin(), original.begin() + 20),
       "data protection failed: the key file is not a key protected by Lumora"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::write_file(cache() / "master.key", c.file));
    ProgramResult r = probe({"get", cache(), "ns", "k"}, session_);
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << describe(r);
    EXPECT_NE(r.output.find(c.diagnostic), std::string::npos) << c.name << ": " << r.output;
    // A new key in place of the unusable one would make the existing entries unreadable for good,
    // so the file must keep its exact bytes.
    EXPECT_EQ(read_bytes(cache() / "master.key"), c.file) << c.name;
  }
}

TEST_F(KeyringTest, ALockedKeyringIsNamedInTheDiagnostic) {
  ASSERT_EQ(session_.failure(), "");
  ASSERT_EQ(probe({"put", cache(), "ns", "k", "1"}, session_).exit_code, 0);
  // With --print-reply dbus-send waits for the answer, so the call has been handled before the
  // probes run, and an error reply gives a nonzero exit.
  ProgramResult lock = session_.run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                     "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                     "array:objpath:/org/freedesktop/secrets/collection/login"});
  ASSERT_EQ(lock.exit_code, 0) << describe(lock);
  // The first folder has a key file to unwrap; the second has none, so a key must be created and
  // wrapped. A locked keyring must stop both paths with the same message.
  for (const char* folder : {"cache", "fresh-cache"}) {
    ProgramResult r = probe({"get", session_.root() / folder, "ns", "k"}, session_);
    EXPECT_EQ(r.exit_code, 1) << folder << ": " << describe(r);
    EXPECT_NE(r.output.find("data protection failed: the desktop keyring is locked"), std::string::npos)
        << folder << ": " << r.output;
  }
  // Protecting the new key fails before anything is written, so no key file may appear.
  EXPECT_FALSE(std::filesystem::exists(session_.root() / "fresh-cache" / "master.key"));
}

TEST(KeyringMissing, NoSecretServiceMeansNoKeyAndAClearDiagnostic) {
  PrivateSession bus_only(PrivateSession::Options{.keyring = false});
  ASSERT_EQ(bus_only.failure(), "");
  // Two ways to lack the service: a running bus on which nobody offers it, and a socket path that
  // does not exist, so there is no bus to reach.
  for (std::string address : {bus_only.bus_address(), "unix:path=" + (bus_only.root() / "nothing-here").string()}) {
    auto folder = bus_only.root() / "cache";
    ProgramResult r = bus_only.run({kProbe, "put", folder, "ns", "k", "1"}, {"DBUS_SESSION_BUS_ADDRESS=" + address});
    EXPECT_EQ(r.exit_code, 1) << address << ": " << describe(r);
    EXPECT_NE(r.output.find("data protection failed: the desktop keyring (Secret Service) is not available"),
              std::string::npos)
        << address << ": " << r.output;
    // Both rounds use the same folder, so the second also depends on the first having left no key
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(folder / "master.key"));
    EXPECT_FALSE(std::filesystem::exists(folder / "metadata.sqlite3"));
  }
}

}  // namespace
}  // namespace lumora::cache
