// The installation-ready report through the bridge of the real binary: the service page's
// first call writes "2.x-ready" and schedules the legacy cleanup, which on Linux finds no
// registry and records "2.x-migration-complete" at once; a second call changes nothing.

#include <fstream>

#include "tests/e2e/desktop_session.h"

namespace lumora::e2e {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Json ok(Json value) { return Json{{"outcome", "ok"}, {"value", std::move(value)}}; }

TEST(InstallationReady, TheFirstCallMarksAndSchedulesTheCleanupOnceAndTheSecondChangesNothing) {
  std::filesystem::path data_home;
  DesktopSession session({.scenario = "migration.js",
                          .prepare_data_home = [&](const std::filesystem::path& home) { data_home = home; }});
  ASSERT_TRUE(session.start());
  const auto data = data_home / "Lumora";

  auto first = session.wait_for_report("the first call", report_of_type("first", "/app"), 60s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["result"], ok(Json{{"ready", true}, {"cleanupScheduled", true}}));
  EXPECT_EQ(read_text(data / "2.x-ready"), "2.0.2\n");
  // The cleanup runs on its own thread; with no registry it records completion at once.
  EXPECT_TRUE(wait_until([&] { return read_text(data / "2.x-migration-complete") == "complete\n"; }, 10s))
      << "\"" << read_text(data / "2.x-migration-complete") << "\"";

  // The second call of the same process writes nothing: the removed marker stays away.
  std::filesystem::remove(data / "2.x-ready");
  ASSERT_TRUE(session.signal("call-again"));
  auto second = session.wait_for_report("the second call", report_of_type("second", "/app"), 30s);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["result"], ok(Json{{"ready", true}, {"cleanupScheduled", false}}));
  EXPECT_FALSE(std::filesystem::exists(data / "2.x-ready"));
  EXPECT_EQ(read_text(data / "2.x-migration-complete"), "complete\n");
  EXPECT_EQ(session.lumora_stderr().find("Legacy Lumora cleanup"), std::string::npos);
}

}  // namespace
}  // namespace lumora::e2e
