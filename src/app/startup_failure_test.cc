/*
 * Checks the failure texts by the phrases they must contain, not word for word, so the wording
 * around those phrases can change freely. One parameterized test runs explain() once per cause
 * from a table, and a separate test covers the missing data folder.
 */
#include "app/startup_failure.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumora::app {
namespace {

struct Case {
  const char* name;
  StartupCause cause;
  std::vector<std::string> says;  // in the heading or the body
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class FailureExplanationTest : public ::testing::TestWithParam<Case> {};

// Each cause names what happened and what a person can do, in their words, and the
// places it points to are the real ones.
TEST_P(FailureExplanationTest, NamesTheCauseAndTheRemedy) {
  const Case& c = GetParam();
  // Every case passes the same description, but only the texts that quote it (DataFolder,
  // LockNotTrusted, Other) list "the diagnostic" among their words.
  const auto text = explain({"the diagnostic", c.cause}, "/home/ada/.local/share/Lumora");
  const std::string all = text.heading + "\n" + text.body;
  for (const auto& words : c.says) EXPECT_NE(all.find(words), std::string::npos) << "missing: " << words << "\n" << all;
  EXPECT_EQ(all.find("fail-fast"), std::string::npos);
}

// The last argument makes each case's name the end of its test name, as in
// "Table/FailureExplanationTest.NamesTheCauseAndTheRemedy/NoKeyring". Names must therefore be
// unique in the table and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureExplanationTest,
    ::testing::Values(
        Case{"DataFolder", StartupCause::DataFolder,
             {"cannot use its data folder", "/home/ada/.local/share/Lumora", "the diagnostic", "write to that folder"}},
        Case{"NoKeyring", StartupCause::NoKeyring,
             {"No desktop keyring", "encrypted, with a key held by the desktop keyring", "GNOME Keyring",
              "KDE Wallet", "KeePassXC", "start Lumora again"}},
        Case{"KeyringLocked", StartupCause::KeyringLocked,
             {"stayed locked", "key held by the desktop keyring", "unlock the keyring"}},
        Case{"KeyUnreadable", StartupCause::KeyUnreadable,
             {"cannot be opened", "/home/ada/.local/share/Lumora/cache/master.key", "damaged",
              "remove the folder /home/ada/.local/share/Lumora/cache"}},
        Case{"LockNotTrusted", StartupCause::LockNotTrusted,
             {"lock file is not trusted", "/home/ada/.local/share/Lumora/instance.lock", "the diagnostic",
              "another user", "sudo rm /home/ada/.local/share/Lumora/instance.lock", "start Lumora again"}},
        Case{"Other", StartupCause::Other, {"could not start", "the diagnostic", "report it"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With an empty path where() supplies only a phrase, so the location found here has to come from
// the fixed hint in the DataFolder text.
TEST(FailureExplanationTest, WithoutADataFolderItSaysWhereItWouldBe) {
  const auto text = explain({"XDG_DATA_HOME and HOME are not available", StartupCause::DataFolder}, {});
  EXPECT_NE(text.body.find("~/.local/share/Lumora"), std::string::npos) << text.body;
  EXPECT_NE(text.body.find("HOME is set"), std::string::npos) << text.body;
}

}  // namespace
}  // namespace lumora::app
