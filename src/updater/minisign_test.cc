// minisign verification against key pairs and signatures made by the real minisign tool,
// for both algorithms: prehashed "ED" (the tool's default) and legacy "Ed" (-l).

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <openssl/rand.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/encoding.h"
#include "updater/minisign.h"

namespace lumora::updater {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on every platform. A file that cannot be opened yields
// an empty string, which then shows up as a parse failure in the test.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The keys "a" and "b", one artefact and its signatures are prepared once for the whole suite. The
// tests share them through the static members, so a test that needs altered data changes its own
// copy.
class MinisignTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#if defined(_WIN32)
    // No minisign tool runs under Wine: the build made the same keys, artefact and
    // signatures with it beforehand (testing/minisign-fixtures).
    folder_ = LUMORA_MINISIGN_FIXTURES;
    std::string artefact = read_file(folder_ / "artefact");
    message_.assign(artefact.begin(), artefact.end());
    ASSERT_EQ(message_.size(), 100'000u);
#else
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/lumora-minisign-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // -W makes keys without a password. This matters because the tool runs with its input from
    // /dev/null and could not be given one.
    for (const char* name : {"a", "b"}) run("-G -W -p " + quoted(folder_ / (std::string(name) + ".pub")) + " -s " +
                                           quoted(folder_ / (std::string(name) + ".key")));
    message_.resize(100'000);
    ASSERT_EQ(RAND_bytes(message_.data(), static_cast<int>(message_.size())), 1);
    // The temporary stream is closed at the end of this statement, so the artefact is completely
    // on disk before the tool signs it.
    std::ofstream(folder_ / "artefact", std::ios::binary)
        .write(reinterpret_cast<const char*>(message_.data()), static_cast<std::streamsize>(message_.size()));
    // Each key signs the same artefact in both modes, so a signature by "b" differs from its
    // counterpart by "a" in the key and not in the algorithm.
    sign("a", "", "a-prehashed.minisig");
    sign("a", "-l", "a-legacy.minisig");
    sign("b", "", "b-prehashed.minisig");
    sign("b", "-l", "b-legacy.minisig");
#endif
  }
  static void TearDownTestSuite() {
#if !defined(_WIN32)
    // Only the folder made by this run is removed; the prepared fixtures of the Windows build are
    // left in place.
    fs::remove_all(folder_);
#endif
  }

#if !defined(_WIN32)
  // The shell sees the single quotes, so a path must not contain one itself.
  static std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }
  static void run(const std::string& arguments) {
    std::string command = std::string(LUMORA_MINISIGN_TOOL) + " " + arguments + " </dev/null >/dev/null 2>&1";
    // The tool's own output is discarded, so the command line is added to the failure message.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void sign(const std::string& key, const std::string& flags, const std::string& out) {
    // The -t text becomes the trusted comment. One test compares it literally and another replaces
    // it, so it must stay in step with them.
    run("-S " + flags + " -s " + quoted(folder_ / (key + ".key")) + " -m " + quoted(folder_ / "artefact") + " -x " +
        quoted(folder_ / out) + " -t 'lumora 2.1.0 release'");
  }
#endif

  static MinisignKey key(const std::string& name) {
    auto parsed = parse_public_key(read_file(folder_ / (name + ".pub")));
    // An EXPECT is used because the ASSERT macros need a void function. On failure the all-zero
    // default key is returned and the test has already been marked as failed.
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(MinisignKey{});
  }
  static std::string signature_text(const std::string& name) { return read_file(folder_ / name); }

  // Static because SetUpTestSuite runs without a fixture object, and each test gets a new one.
  static inline fs::path folder_;
  static inline Bytes message_;
};

struct Algorithm {
  const char* file;  // signature by key "a"
  const char* other_key_file;
  bool prehashed;
};
const Algorithm kAlgorithms[] = {{"a-prehashed.minisig", "b-prehashed.minisig", true},
                                 {"a-legacy.minisig", "b-legacy.minisig", false}};

// Replaces line `index` of a signature text (lines end in LF).
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  std::istringstream in(text);
  std::string out, current;
  // Every line is written back with an LF, even if the last one had none. An index past the end
  // changes nothing.
  for (std::size_t i = 0; std::getline(in, current); ++i) out += (i == index ? line : current) + "\n";
  return out;
}

std::string line_of(const std::string& text, std::size_t index) {
  std::istringstream in(text);
  std::string current;
  for (std::size_t i = 0; std::getline(in, current); ++i)
    if (i == index) return current;
  // An index past the last line gives an empty string.
  return {};
}

TEST_F(MinisignTool, GoodSignaturesOfBothAlgorithmsVerify) {
  for (const auto& algorithm : kAlgorithms) {
    SCOPED_TRACE(algorithm.file);
    auto signature = parse_signature(signature_text(algorithm.file));
    ASSERT_TRUE(signature.has_value());
    // Shows that the two files really take different paths through check_signature, and not the
    // same one twice.
    EXPECT_EQ(signature->prehashed, algorithm.prehashed);
    EXPECT_EQ(signature->trusted_comment, "lumora 2.1.0 release");
    EXPECT_TRUE(verify(key("a"), *signature, message_).has_value());
    // The manifest and build-setting forms: Base64 of each file's text.
    auto built_in = parse_encoded_public_key("  " + encode_base64(as_bytes(read_file(folder_ / "a.pub"))) + "\n");
    // The blanks and the newline put around the Base64 above exercise the trimming, which applies
    // to the key only and not to the signature.
    ASSERT_TRUE(built_in.has_value());
    EXPECT_TRUE(verify_encoded(*built_in, encode_base64(as_bytes(signature_text(algorithm.file))), message_));
  }
}

TEST_F(MinisignTool, TamperedInputsAreRejected) {
  for (const auto& algorithm : kAlgorithms) {
    SCOPED_TRACE(algorithm.file);
    const std::string good = signature_text(algorithm.file);
    const std::string signature_line = line_of(good, 1);
    const std::string global_line = line_of(good, 3);
    // Decoded layout: bytes 0 and 1 hold the algorithm, 2 to 9 the key id and 10 to 73 the
    // signature. The edits below rely on these offsets.
    Bytes raw = *decode_base64(signature_line);

    Bytes flipped_message = message_;
    flipped_message[flipped_message.size() / 2] ^= 0x01;
    Bytes changed_key_id = raw;
    // The first byte of the key id, so the record still parses and the comparison of ids is what
    // fails.
    changed_key_id[2] ^= 0x80;
    Bytes flipped_signature = raw;
    // Byte 40 is index 30 within the signature; the id stays intact, so the Ed25519 check is
    // reached.
    flipped_signature[40] ^= 0x01;
    Bytes unknown_algorithm = raw;
    // The first letter stays 'E', so the refusal comes from the second one.
    unknown_algorithm[1] = 'X';

    struct Case {
      const char* what;
      std::string text;
      const Bytes* message;
      VerifyError expected;
    };
    // The expected error tells which stage stops the input. A changed trusted comment leaves the
    // file signature valid, so only the global check fails. Cutting 4 characters from the 100 of
    // the signature line leaves valid Base64 for 72 bytes instead of 74, so the size test refuses
    // it. The global line has 88 characters ending in two padding signs; dropping its first 4
    // leaves 61 bytes instead of 64.
    const Case cases[] = {
        {"flipped artefact byte", good, &flipped_message, VerifyError::BadSignature},
        {"signed by another key", signature_text(algorithm.other_key_file), &message_, VerifyError::KeyMismatch},
        {"changed trusted comment", with_line(good, 2, "trusted comment: lumora 9.9.9 release"), &message_,
         VerifyError::BadGlobalSignature},
        {"changed key id", with_line(good, 1, encode_base64(changed_key_id)), &message_, VerifyError::KeyMismatch},
        {"flipped signature byte", with_line(good, 1, encode_base64(flipped_signature)), &message_,
         VerifyError::BadSignature},
        {"unknown algorithm", with_line(good, 1, encode_base64(unknown_algorithm)), &message_,
         VerifyError::MalformedSignature},
        {"truncated signature line", with_line(good, 1, signature_line.substr(0, signature_line.size() - 4)),
         &message_, VerifyError::MalformedSignature},
        {"signature line padded", with_line(good, 1, signature_line + "===="), &message_,
         VerifyError::MalformedSignature},
        {"padding removed", with_line(good, 3, global_line.substr(0, global_line.size() - 2)), &message_,
         VerifyError::MalformedSignature},
        {"truncated global signature", with_line(good, 3, global_line.substr(4)), &message_,
         VerifyError::MalformedSignature},
        {"space inside Base64", with_line(good, 3, " " + global_line), &message_, VerifyError::MalformedSignature},
        {"trusted comment line missing", with_line(good, 2, "lumora 2.1.0 release"), &message_,
         VerifyError::MalformedSignature},
        {"untrusted comment line missing", good.substr(good.find('\n') + 1), &message_,
         VerifyError::MalformedSignature},
        {"extra line", good + "untrusted comment: more\n", &message_, VerifyError::MalformedSignature},
        {"empty", "", &message_, VerifyError::MalformedSignature},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // The outer Base64 is always well formed here, so a MalformedSignature comes from the
      // signature text inside it.
      auto result = verify_encoded(key("a"), encode_base64(as_bytes(c.text)), *c.message);
      // This has to be fatal, because error() may only be read when there is no value.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.expected) << describe(result.error());
    }
  }
}

TEST_F(MinisignTool, SignatureUnderAnotherKeyWithThisKeyIdIsRejected) {
  // Key b's signature relabelled with key a's id: the id matches, the signature must not.
  const std::string b_text = signature_text("b-prehashed.minisig");
  Bytes raw = *decode_base64(line_of(b_text, 1));
  MinisignKey a = key("a");
  // Overwrites bytes 2 to 9 only; algorithm and signature remain those of key b.
  std::copy(a.key_id.begin(), a.key_id.end(), raw.begin() + 2);
  auto result = verify_encoded(a, encode_base64(as_bytes(with_line(b_text, 1, encode_base64(raw)))), message_);
  ASSERT_FALSE(result.has_value());
  // KeyMismatch here would mean that the relabelling had not worked and the cryptographic check
  // was never reached.
  EXPECT_EQ(result.error(), VerifyError::BadSignature);
}

TEST_F(MinisignTool, MalformedPublicKeysAreRejected) {
  const std::string good = read_file(folder_ / "a.pub");
  const std::string key_line = line_of(good, 1);
  Bytes raw = *decode_base64(key_line);
  Bytes wrong_algorithm = raw;
  // "ED" is a valid algorithm for a signature but not for a key, which must say "Ed".
  wrong_algorithm[1] = 'D';
  // 39 bytes instead of 42. Both are multiples of 3, so the Base64 is well formed without padding
  // and only the size is wrong.
  Bytes short_key(raw.begin(), raw.end() - 3);
  // The cases with whole lines added or missing give 0, 1, 3 and 4 lines where exactly 2 are
  // required; the others keep two lines and spoil one.
  const std::string cases[] = {
      "",
      key_line + "\n",
      with_line(good, 0, "comment: minisign public key"),
      with_line(good, 1, key_line.substr(0, key_line.size() - 4)),
      with_line(good, 1, key_line + "===="),
      with_line(good, 1, encode_base64(wrong_algorithm)),
      with_line(good, 1, encode_base64(short_key)),
      good + "\n",
      good + good,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_public_key(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), VerifyError::MalformedKey);
  }
  EXPECT_FALSE(parse_encoded_public_key("").has_value());
  EXPECT_FALSE(parse_encoded_public_key(good).has_value());  // the file text itself, not its Base64
  // The unchanged text must still parse, otherwise the refusals above would prove nothing about
  // the changes made.
  EXPECT_TRUE(parse_public_key(good).has_value());
}

}  // namespace
}  // namespace lumora::updater
