// A start-up that cannot complete ends at once through the fail-fast path, says why on
// standard error, and leaves no window behind.

#include <signal.h>

#include <fstream>

#include "tests/e2e/desktop_session.h"

namespace lumora::e2e {
namespace {

struct FailureCase {
  const char* name;
  std::vector<std::string> unset_env;
  std::function<void(const std::filesystem::path&)> prepare;
  const char* diagnostic_mentions;  // besides "failed to build Lumora"
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class StartupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailure, AbortsWithADiagnosticAndNoWindow) {
  const auto& failure = GetParam();
  DesktopSession session({.unset_env = failure.unset_env, .prepare_data_home = failure.prepare});
  ASSERT_TRUE(session.start());
  auto status = session.wait_for_lumora_exit(60s);
  ASSERT_TRUE(status) << "lumora kept running";
  EXPECT_TRUE(!status->exited && status->signal == SIGABRT) << status->describe();
  std::string diagnostic = session.lumora_stderr();
  EXPECT_NE(diagnostic.find("failed to build Lumora"), std::string::npos) << diagnostic;
  EXPECT_NE(diagnostic.find(failure.diagnostic_mentions), std::string::npos) << diagnostic;
  EXPECT_FALSE(session.any_lumora_window());
  session.screenshot("after-failure");
}

INSTANTIATE_TEST_SUITE_P(
    E2e, StartupFailure,
    ::testing::Values(
        FailureCase{"NoDataFolderVariable", {"HOME", "XDG_DATA_HOME"}, nullptr, "not available"},
        FailureCase{"FileWhereTheCacheFolderBelongs", {},
                    [](const std::filesystem::path& data_home) {
                      std::filesystem::create_directories(data_home / "Lumora");
                      std::ofstream(data_home / "Lumora" / "cache") << "not a folder\n";
                    },
                    "cache"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumora::e2e
