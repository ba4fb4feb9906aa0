// The cache's master key on Windows (Wine in CI): "master.key" holds exactly the DPAPI
// blob of the key, a key created by one process is read back by the next, and a key file
// that does not unprotect to 32 bytes stops the start.

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "cache/crypto.h"
#include "core/encoding.h"
#include "platform/platform.h"
#include "platform/windows_support.h"

namespace lumora::cache {
namespace {

namespace fs = std::filesystem;

class KeyFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six random bytes give twelve hex digits, which keeps test runs on the same machine out of
    // each other's folders.
    std::vector<std::uint8_t> id(6);
    ASSERT_TRUE(platform::random_bytes(id).has_value());
    folder_ = fs::temp_directory_path() / ("lumora-key-" + to_hex(id));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // The error_code overload does not throw, so a folder that cannot be removed does not fail the
    // test.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // One start of another process: master_key_probe on this folder; its output.
  std::string start_in_another_process() {
    // The output goes beside the key folder, not into it, because a test lists that folder and
    // expects master.key alone.
    const fs::path out = folder_.parent_path() / (folder_.filename().native() + L".out");
    // The child can write to the file only if the handle is inheritable, set by TRUE here, and
    // CreateProcessW is told to pass handles on, its fifth argument.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE file = ::CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    // The quotes keep paths with spaces whole. CreateProcessW may write into the command line, so
    // it needs this modifiable buffer and not a literal.
    std::wstring line = L"\"" + (platform::executable_folder().value() / "master_key_probe.exe").native() +
                        L"\" \"" + folder_.native() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = file;
    // Error text lands in the same file, so a failed start shows up in the returned string.
    startup.hStdError = file;
    PROCESS_INFORMATION process{};
    EXPECT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    ::CloseHandle(file);
    std::string text;
    {
      // The inner scope closes the stream before the file is removed; Windows would refuse to
      // delete it while it is open this way.
      std::ifstream in(out, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    fs::remove(out);
    return text;
  }

  fs::path folder_;
};

TEST_F(KeyFolder, AKeyCreatedByOneProcessIsReadBackByAnother) {
  const std::string first = start_in_another_process();
  // 32 key bytes make 64 hex digits, and the newline makes 65; an error message would rarely have
  // that length and is printed on failure.
  ASSERT_EQ(first.size(), 65u) << first;
  EXPECT_EQ(start_in_another_process(), first) << "the second start reads the same key";

  // The file is the protection blob and nothing else: it unprotects to the key itself.
  auto blob = platform::read_file(folder_ / "master.key");
  ASSERT_TRUE(blob.has_value());
  // A file of exactly 32 bytes would suggest that the bare key had been written without
  // protection.
  EXPECT_NE(blob->size(), kMasterKeySize);
  EXPECT_EQ(to_hex(platform::unprotect_for_user(*blob).value()) + "\n", first);
  // With the key file in place this call takes the loading path, so a third process, the test
  // itself, must get the same key.
  auto here = load_or_create_master_key(folder_, user_key_protector());
  ASSERT_TRUE(here.has_value()) << here.error().describe();
  EXPECT_EQ(to_hex(*here) + "\n", first);
  for (const auto& entry : fs::directory_iterator(folder_))
    EXPECT_EQ(entry.path().filename(), "master.key") << "no temporary file is left";
}

TEST_F(KeyFolder, AKeyFileThatDoesNotGiveThirtyTwoBytesStopsTheStart) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> content;
    CryptoErrorKind expected;
  };
  // Makes a genuine blob around the given number of bytes, so unprotecting works and only the
  // length check can refuse it.
  auto protect = [](std::size_t size) { return platform::protect_for_user(std::vector<std::uint8_t>(size, 9)).value(); };
  auto truncated = protect(32);
  truncated.resize(truncated.size() - 1);
  // The length is checked after unprotecting: 31 and 33 bytes come out intact and give
  // InvalidMasterKey, while the last case, 32 plain bytes, has a key's length but fails earlier
  // with DataProtection.
  for (const Case& c : {Case{"31 bytes", protect(31), CryptoErrorKind::InvalidMasterKey},
                        Case{"33 bytes", protect(33), CryptoErrorKind::InvalidMasterKey},
                        Case{"truncated blob", truncated, CryptoErrorKind::DataProtection},
                        Case{"not a blob", std::vector<std::uint8_t>(32, 1), CryptoErrorKind::DataProtection}}) {
    ASSERT_TRUE(platform::write_file(folder_ / "master.key", c.content).has_value());
    auto key = load_or_create_master_key(folder_, user_key_protector());
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_EQ(key.error().kind, c.expected) << c.name;
    // Loading must never replace a file it cannot use, since it may hold the only copy of the key.
    EXPECT_EQ(platform::read_file(folder_ / "master.key").value(), c.content) << c.name << ": left as it was";
  }
}

}  // namespace
}  // namespace lumora::cache
