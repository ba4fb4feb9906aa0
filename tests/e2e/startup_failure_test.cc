// A start-up that cannot complete tells the person why and what to do in a dialog (found
// by its title), ends with status 1 once the dialog is closed, never with a crash, says
// the same on standard error, and leaves no main window behind. Without a display standard
// error alone carries it.

#include <pwd.h>
#include <unistd.h>

#include <fstream>

#include "tests/e2e/desktop_session.h"
#include "tests/e2e/xdo.h"

namespace lumora::e2e {
namespace {

constexpr const char* kDialogTitle = "Lumora could not start";

struct FailureCase {
  const char* name;
  std::vector<std::string> unset_env;
  std::map<std::string, std::string> set_env;
  std::function<void(const std::filesystem::path&)> prepare;
  const char* diagnostic_mentions;  // in the line that starts "failed to build Lumora: "
  const char* remedy_mentions;      // the dialog's words, also on standard error
  bool dialog = true;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class StartupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailure, ADialogSaysWhyThenStatusOneAndNoWindow) {
  const auto& failure = GetParam();
  DesktopSession session({.unset_env = failure.unset_env, .set_env = failure.set_env, .prepare_data_home = failure.prepare});
  ASSERT_TRUE(session.start());
  if (failure.dialog) {
    std::vector<std::string> dialogs;
    ASSERT_TRUE(wait_until(
        [&] {
          dialogs = windows_titled(session, kDialogTitle);
          return !dialogs.empty() || !session.lumora_running();
        },
        60s))
        << "no dialog within 60 s";
    ASSERT_EQ(dialogs.size(), 1u) << "no dialog titled '" << kDialogTitle << "'";
    EXPECT_TRUE(session.lumora_running()) << "ended before the dialog was closed";
    EXPECT_FALSE(session.any_lumora_window()) << "the main window showed";
    session.screenshot("dialog");
    // A person presses Return on the dialog's default button.
    ASSERT_TRUE(xdotool(session, {"windowactivate", "--sync", dialogs[0]}));
    ASSERT_TRUE(xdotool(session, {"key", "--clearmodifiers", "Return"}));
  }
  auto status = session.wait_for_lumora_exit(30s);
  ASSERT_TRUE(status) << "lumora kept running";
  EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
  std::string diagnostic = session.lumora_stderr();
  EXPECT_NE(diagnostic.find("failed to build Lumora: "), std::string::npos) << diagnostic;
  EXPECT_NE(diagnostic.find(failure.diagnostic_mentions), std::string::npos) << diagnostic;
  EXPECT_NE(diagnostic.find(failure.remedy_mentions), std::string::npos) << diagnostic;
  EXPECT_FALSE(session.any_lumora_window());
  EXPECT_TRUE(windows_titled(session, kDialogTitle).empty());
  session.screenshot("after-failure");
}

INSTANTIATE_TEST_SUITE_P(
    E2e, StartupFailure,
    ::testing::Values(
        FailureCase{"NoDataFolderVariable", {"HOME", "XDG_DATA_HOME"}, {}, nullptr, "XDG_DATA_HOME and HOME are not available",
                    "Lumora cannot use its data folder"},
        FailureCase{"FileWhereTheCacheFolderBelongs", {}, {},
                    [](const std::filesystem::path& data_home) {
                      std::filesystem::create_directories(data_home / "Lumora");
                      std::ofstream(data_home / "Lumora" / "cache") << "not a folder\n";
                    },
                    "Lumora/cache: Not a directory", "no file stands in the place"},
        FailureCase{"NoSecretService", {},
                    {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumora-no-bus"}},
                    nullptr,
                    "data protection failed: the desktop keyring (Secret Service) is not available",
                    "GNOME Keyring"},
        FailureCase{"KeyFileFromElsewhere", {}, {},
                    [](const std::filesystem::path& data_home) {
                      std::filesystem::create_directories(data_home / "Lumora" / "cache");
                      std::ofstream(data_home / "Lumora" / "cache" / "master.key") << "not a protected key";
                    },
                    "data protection failed: the key file is not a key protected by Lumora",
                    "Lumora/cache to start afresh"},
        // Another user's lock file could be held by them to keep Lumora out; it is not taken
        // for a running Lumora, nor used (the harness runs as root, which can give it away).
        FailureCase{"LockFileOfAnotherUser", {}, {},
                    [](const std::filesystem::path& data_home) {
                      std::filesystem::create_directories(data_home / "Lumora");
                      const std::filesystem::path lock = data_home / "Lumora" / "instance.lock";
                      std::ofstream(lock) << "";
                      const passwd* nobody = ::getpwnam("nobody");
                      ASSERT_TRUE(nobody && ::chown(lock.c_str(), nobody->pw_uid, nobody->pw_gid) == 0)
                          << "giving the lock file to the user nobody needs root";
                    },
                    "instance.lock: not trusted: it belongs to another user", "sudo rm"},
        FailureCase{"NoDisplay", {"DISPLAY"}, {}, nullptr, "the display could not be opened",
                    "Lumora could not start", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumora::e2e
