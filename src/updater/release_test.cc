// A Debian package's own version, read from packages the real dpkg-deb builds: the forms
// our packaging makes are read, every other form and every damaged package is no version.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/encoding.h"
#include "core/testing/scratch_folder.h"
#include "updater/package_version.h"

namespace lumora::updater {
namespace {

namespace fs = std::filesystem;

// Builds package "lumora-desktop" with this control Version using `compression`.
Bytes build_package(const fs::path& folder, const std::string& version, const std::string& compression,
                    const std::string& extra_control = "") {
  // The folder carries version and compression, so gzip and xz builds of 2.1.0 can share one
  // scratch folder.
  const fs::path root = folder / ("root-" + version + compression);
  fs::create_directories(root / "DEBIAN");
  // The temporary stream closes at the end of this statement, so the control file is complete on
  // disk before dpkg-deb reads it.
  std::ofstream(root / "DEBIAN" / "control")
      << "Package: lumora-desktop\nVersion: " << version << "\nArchitecture: all\n"
      << "Maintainer: Test <test@example.invalid>\n" << extra_control << "Description: test\n a test package\n";
  const fs::path out = folder / ("package-" + version + compression + ".deb");
  const std::string command = "dpkg-deb --root-owner-group -Z" + compression + " --build '" + root.string() + "' '" +
                              out.string() + "' >/dev/null 2>&1";
  // A failed build does not stop the helper: if no file was written, the caller gets empty Bytes.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(out, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  return Bytes(text.begin(), text.end());
}

TEST(PackageVersion, ReadsTheControlVersionOfTheFormsOurPackagingMakes) {
  test_support::ScratchFolder folder;
  EXPECT_EQ(debian_package_version(build_package(folder.path(), "2.1.0", "gzip")), "2.1.0");
  EXPECT_EQ(debian_package_version(build_package(folder.path(), "2.0.9", "none")), "2.0.9");
  EXPECT_TRUE(package_version_matches(build_package(folder.path(), "2.1.0-rc.1", "gzip"), "2.1.0-rc.1"));
  EXPECT_FALSE(package_version_matches(build_package(folder.path(), "2.1.0", "gzip"), "2.1.0-rc.1"));
  // The Version field is compared as a whole string, so the epoch "1:" alone makes it differ.
  EXPECT_FALSE(package_version_matches(build_package(folder.path(), "1:2.1.0", "gzip"), "2.1.0"));
}

TEST(PackageVersion, AnyOtherOrDamagedPackageHasNoVersion) {
  test_support::ScratchFolder folder;
  const Bytes good = build_package(folder.path(), "2.1.0", "gzip");
  // The damaged cases below are cut from this package, so it must be readable first; otherwise
  // their nullopt would prove nothing.
  ASSERT_EQ(debian_package_version(good), "2.1.0");
  struct Case {
    std::string name;
    Bytes package;
  };
  // Dropping 8 bytes removes the ar magic. In the 200-byte cut, the control data starts at 8 + 60
  // + 4 + 60 = 132, so only 68 bytes of it remain, fewer than its header claims.
  std::vector<Case> cases = {
      {"xz control archive", build_package(folder.path(), "2.1.0", "xz")},
      {"not an archive", Bytes(good.begin() + 8, good.end())},
      {"cut inside the control archive", Bytes(good.begin(), good.begin() + 200)},
      {"empty", Bytes()},
  };
  Bytes damaged = good;
  // Offset 162 is byte 30 of the gzip data, past the 10-byte fixed gzip header; both ar headers
  // stay intact, so the failure comes from gunzip.
  damaged[8 + 60 + 4 + 60 + 30] ^= 0xff;  // inside the compressed control archive
  cases.push_back({"damaged control archive", damaged});
  Bytes oversized = good;
  // The size field is 10 digits at offset 48 of the member header, after the 8-byte magic; it now
  // reads 9999999999, which ArReader::next refuses before taking any data.
  for (std::size_t i = 0; i < 10; ++i) oversized[8 + 48 + i] = '9';  // a first member larger than the package
  cases.push_back({"member longer than the package", oversized});
  for (const auto& c : cases) EXPECT_EQ(debian_package_version(c.package), std::nullopt) << c.name;
}

}  // namespace
}  // namespace lumora::updater
