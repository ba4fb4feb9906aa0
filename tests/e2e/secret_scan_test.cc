// The scan on a folder laid out like an e2e session's artifacts.
#include "tests/e2e/secret_scan.h"

#include <gtest/gtest.h>

#include <fstream>

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // scan reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// Each file plants one case: a secret that must be found, or one that a skip, the report exemption
// or the screenshot rule must pass over.
TEST(SecretScan, FindsEachFormOutsideTheSkippedFoldersAndScreenshots) {
  const fs::path root = fs::path(::testing::TempDir()) / "secret-scan-test";
  // Files left by a run that ended early could add hits.
  fs::remove_all(root);
  const std::string key = "0123456789abcdef0123456789abcdef";
  // 32 bytes of 0x7f, whose hex form is the 64 digits written to devservice.stderr below.
  const std::string master(32, '\x7f');
  const std::string drop = "fedcba9876543210fedcba9876543210";
  write(root / "lumora.stderr", "starting\nusing key " + key + "\n");
  write(root / "devservice.stderr", "sealed with 7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f\n");
  write(root / "reports.jsonl", "{\"dropId\":\"" + drop + "\"}\n");  // the page was given it
  // The id exempted in reports.jsonl must still be found here.
  write(root / "openbox.log", "dropped " + drop + "\n");
  write(root / "home/.local/share/Lumora/cache/master.key", master);  // product data, skipped
  write(root / "shot.png", key);                                        // image bytes are not text
  write(root / ("screens/" + key + ".png"), "");                        // but names count
  const std::vector<Secret> secrets = {
      {"native key", key}, {"master key", master}, {"drop id", drop, true}};

  auto scan = scan_for_secrets(root, secrets, {"home"});
  // Directory iteration has no fixed order, so the hits are sorted before they are compared with
  // the sorted list.
  std::sort(scan.hits.begin(), scan.hits.end());
  EXPECT_EQ(scan.hits, (std::vector<std::string>{"drop id (raw) in openbox.log", "master key (hex) in devservice.stderr",
                                                  "native key (raw) in lumora.stderr",
                                                  "native key (raw) in the name screens/" + key + ".png"}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace lumora::e2e
