/*
 * Exercises the sealed payload format, the file writer built on it and the life of the master key
 * file. Payload tests seal and open in memory, including a published vector, damaged bytes and
 * wrong lengths. File tests write through write_sealed_file and read back with open_payload, so
 * the two must agree on one layout. Master key tests each use a scratch folder and a fake
 * protector, whose protect step some of them replace to force a refusal or a race.
 */
#include "cache/crypto.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <csignal>
#include <fstream>

#include "cache/payload_writer.h"
#include "cache/testing/test_support.h"
#include "core/encoding.h"

namespace lumora::cache {
namespace {

using testing::ScratchFolder;

MasterKey key_of(std::uint8_t fill) {
  MasterKey key;
  key.fill(fill);
  return key;
}

// Dereferences without a check, so it is only for literals known to be valid hex; read_all below
// likewise expects a file that can be read.
Bytes unhex(std::string_view text) { return *from_hex(text); }

Bytes read_all(const std::filesystem::path& path) { return *platform::read_file(path); }

// The vector is checked by opening only, since seal_payload takes no nonce and draws a fresh one
// each time, so its output cannot be compared with fixed bytes.
TEST(SealPayload, MatchesTheGcmReferenceVectorInTheVersionOneLayout) {
  // AES-256-GCM test case 16 from McGrew and Viega's GCM paper.
  MasterKey key;
  Bytes k = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::copy(k.begin(), k.end(), key.begin());
  Bytes payload = {0x01};
  // Nonce, ciphertext and tag in file order after the version byte: 1 + 12 + 60 + 16 = 89 bytes.
  // As 60 is not a multiple of 16, the last cipher block is a partial one.
  for (auto part : {"cafebabefacedbaddecaf888",
                    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
                    "56828838c5f61e6393ba7a0abcc9f662",
                    "76fc6ece0f4e1768cddf8853bb2d551b"}) {
    Bytes b = unhex(part);
    payload.insert(payload.end(), b.begin(), b.end());
  }
  Bytes aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  auto plain = open_payload(key, aad, payload);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(to_hex(*plain),
            "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
            "49a6b525b16aedf5aa0de657ba637b39");
}

TEST(SealPayload, RoundTripsWithFreshNonceAndFixedOverhead) {
  MasterKey key = key_of(7);
  Bytes aad(as_bytes("ns:key").begin(), as_bytes("ns:key").end());
  // Covers the empty payload, both sides of the 16-byte AES block, and larger sizes that end on a
  // block boundary.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 4096u, 100000u}) {
    Bytes plain(size);
    // The cast wraps modulo 256: index 8 gives 255, index 9 gives 286 - 256 = 30.
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
    auto a = seal_payload(key, aad, plain);
    auto b = seal_payload(key, aad, plain);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), size + kPayloadOverhead);
    EXPECT_EQ((*a)[0], 0x01);
    EXPECT_NE(*a, *b) << "two seals of the same bytes must differ (nonce)";
    EXPECT_EQ(open_payload(key, aad, *a).value(), plain);
    EXPECT_EQ(open_payload(key, aad, *b).value(), plain);
  }
}

TEST(OpenPayload, RefusesMalformedPayloadsWithTheirOwnError) {
  MasterKey key = key_of(1);
  struct Case {
    Bytes payload;
    CryptoErrorKind expected;
  };
  std::vector<Case> cases;
  // The version byte is right here, so length alone decides: 13 bytes are a bare header with
  // nothing behind it.
  for (std::size_t n = 0; n <= 13; ++n) cases.push_back({Bytes(n, 0x01), CryptoErrorKind::InvalidPayload});
  // These two are long enough to hold header and tag, which leaves the unknown version byte as the
  // reason for refusal.
  cases.push_back({Bytes(40, 0x00), CryptoErrorKind::InvalidPayload});
  cases.push_back({Bytes(40, 0x02), CryptoErrorKind::InvalidPayload});
  // A header followed by something, but by less than a whole 16-byte tag: 28 is 13 + 15. The kind
  // changes to Decryption at 14 bytes, and callers that tell the two kinds apart depend on that
  // boundary.
  for (std::size_t n = 14; n <= 28; ++n) cases.push_back({Bytes(n, 0x01), CryptoErrorKind::Decryption});
  for (const Case& c : cases) {
    auto opened = open_payload(key, {}, c.payload);
    ASSERT_FALSE(opened.has_value()) << c.payload.size();
    EXPECT_EQ(opened.error().kind, c.expected) << "length " << c.payload.size() << " first byte "
                                              << int(c.payload.empty() ? -1 : c.payload[0]);
  }
}

TEST(OpenPayload, EmptyPlaintextPayloadOfExactly29BytesOpens) {
  MasterKey key = key_of(3);
  auto sealed = seal_payload(key, as_bytes("a"), {});
  ASSERT_TRUE(sealed);
  // Nothing but overhead: 1 version byte, 12 of nonce and 16 of tag.
  ASSERT_EQ(sealed->size(), 29u);
  auto opened = open_payload(key, as_bytes("a"), *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(OpenPayload, AnyChangedByteOrOtherBindingOrKeyFailsToAuthenticate) {
  MasterKey key = key_of(9);
  Bytes plain(as_bytes("{\"value\":42}").begin(), as_bytes("{\"value\":42}").end());
  auto sealed = seal_payload(key, as_bytes("ns1:key1"), plain).value();
  // Every byte after the version byte: nonce, ciphertext and tag.
  for (std::size_t i = 1; i < sealed.size(); ++i) {
    // The 12-byte plaintext seals to 41 bytes, so the loop tries 40 copies, each with one bit
    // flipped. Index 0 is left out because a changed version byte is reported as InvalidPayload,
    // not as Decryption.
    Bytes damaged = sealed;
    damaged[i] ^= 0x01;
    auto opened = open_payload(key, as_bytes("ns1:key1"), damaged);
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(opened.error().kind, CryptoErrorKind::Decryption);
  }
  // The payload itself is intact in these two checks. Only the associated data or the key differs,
  // which shows that a payload moved to another entry does not open there.
  EXPECT_EQ(open_payload(key, as_bytes("ns1:key2"), sealed).error().kind, CryptoErrorKind::Decryption);
  EXPECT_EQ(open_payload(key_of(10), as_bytes("ns1:key1"), sealed).error().kind, CryptoErrorKind::Decryption);
}

// Io and DataProtection append their detail after a colon; the other two kinds checked here are
// fixed texts.
TEST(CryptoError, DisplayTexts) {
  EXPECT_EQ(CryptoError({CryptoErrorKind::Decryption, {}}).describe(), "decryption failed");
  EXPECT_EQ(CryptoError({CryptoErrorKind::InvalidPayload, {}}).describe(), "invalid encrypted payload");
  EXPECT_EQ(CryptoError({CryptoErrorKind::Io, "open x: No such file or directory"}).describe(),
            "storage operation failed: open x: No such file or directory");
  EXPECT_EQ(CryptoError({CryptoErrorKind::DataProtection, "the desktop keyring is locked"}).describe(),
            "data protection failed: the desktop keyring is locked");
}

TEST(SealedFile, HoldsExactlyTheSealedBytesAtEverySize) {
  // Sizes around the piece size, and several pieces.
  ScratchFolder folder;
  MasterKey key = key_of(5);
  // With pieces of 262144 bytes, the sizes fall one below, at and one above a single piece, then
  // just below and at two. The last is 12 whole pieces and 7 bytes over.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{262143}, std::size_t{262144},
                           std::size_t{262145}, std::size_t{524287}, std::size_t{524288},
                           std::size_t{3 * 1048576 + 7}}) {
    Bytes plain(size);
    // `i * 7` alone repeats every 256 bytes, which would make all whole pieces identical. The
    // second term adds 64 from one piece to the next, so neighbouring pieces written in the wrong
    // order would show up.
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    auto path = folder.path() / ("p" + std::to_string(size));
    auto written = write_sealed_file(path, key, as_bytes("ns:key"), plain);
    ASSERT_TRUE(written) << size << ": " << written.error().describe();
    Bytes file = read_all(path);
    EXPECT_EQ(file.size(), size + kPayloadOverhead);
    auto opened = open_payload(key, as_bytes("ns:key"), file);
    ASSERT_TRUE(opened) << size;
    EXPECT_EQ(*opened, plain) << size;
  }
}

// Windows has no per-process file-size limit to make a write fail part-way.
#if !defined(_WIN32)
TEST(SealedFile, AWriteFailurePartWayIsReportedForSmallAndLargePayloads) {
  // A file-size limit makes writes fail part-way, like a full disk.
  ScratchFolder folder;
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ ends the process by default when a write passes the limit. Ignored, it lets the write
  // return an error instead, which is what the test needs to see.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  // Only the soft limit is lowered, so it can be raised again afterwards. At 100 KiB it lies below
  // both payloads, 300 KiB and 4 MiB.
  limited.rlim_cur = 100 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // Outcomes are collected now and checked once the limit is lifted, because the limit covers
  // every file this process writes, test output included. An empty optional means the write
  // succeeded, which the check counts as a failure.
  std::vector<std::pair<std::size_t, std::optional<CacheErrorKind>>> results;
  for (std::size_t size : {std::size_t{300 * 1024}, std::size_t{4 * 1048576}}) {
    auto written = write_sealed_file(folder.path() / std::to_string(size), key_of(1), {}, Bytes(size, 1));
    results.emplace_back(size, written ? std::nullopt : std::optional(written.error().kind));
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  for (const auto& [size, kind] : results) EXPECT_EQ(kind, CacheErrorKind::Io) << size;
}
#endif

// --- master key ---

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order; sorting makes the names comparable with an expected
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MasterKey, FirstStartCreatesAProtectedFileThatLaterStartsReadBack) {
  ScratchFolder folder;
  auto first = load_or_create_master_key(folder.path(), testing::fake_protector());
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"master.key"}) << "no temporary file left";
  Bytes stored = read_all(folder.path() / "master.key");
  // A file of exactly 32 bytes would be the size of a bare key, with no room for anything the
  // protector adds.
  EXPECT_NE(stored.size(), kMasterKeySize);
  EXPECT_EQ(std::search(stored.begin(), stored.end(), first->begin(), first->end()), stored.end())
      << "the key must not be in the file in the clear";
  auto second = load_or_create_master_key(folder.path(), testing::fake_protector());
  ASSERT_TRUE(second);
  // Equality shows that the second call read the stored file: a newly created key would differ.
  EXPECT_EQ(*second, *first);
}

TEST(MasterKey, UnusableKeyFilesFailWithoutBeingReplaced) {
  auto protector = testing::fake_protector();
  // Wraps `n` bytes properly, so unprotecting succeeds and only the check on the key's length can
  // refuse the result.
  auto blob_of = [&](std::size_t n) { return protector.protect(Bytes(n, 0xAB)).value(); };
  struct Case {
    const char* name;
    Bytes file;
    CryptoErrorKind expected;
  };
  // The first two cases unwrap to one byte less and one byte more than the 32 required. The other
  // two are not blobs this protector made, so they fail a step earlier and with a different kind.
  std::vector<Case> cases = {
      {"31 bytes", blob_of(31), CryptoErrorKind::InvalidMasterKey},
      {"33 bytes", blob_of(33), CryptoErrorKind::InvalidMasterKey},
      {"protected by someone else", Bytes(60, 0x42), CryptoErrorKind::DataProtection},
      {"truncated to nothing", Bytes{}, CryptoErrorKind::DataProtection},
  };
  for (const Case& c : cases) {
    ScratchFolder folder;
    ASSERT_TRUE(platform::write_file(folder.path() / "master.key", c.file));
    auto key = load_or_create_master_key(folder.path(), protector);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().kind, c.expected) << c.name;
    EXPECT_EQ(read_all(folder.path() / "master.key"), c.file) << c.name << ": the file must stay as it was";
  }
}

TEST(MasterKey, ProtectionFailuresAreDataProtectionAndWriteNothing) {
  struct Case {
    const char* name;
    std::expected<Bytes, platform::OsError> answer;
  };
  // The second case reports success but hands back an empty blob. That has to count as a failure
  // too, or an empty key file would be stored that no later start could open.
  std::vector<Case> cases = {
      {"refused", std::unexpected(platform::OsError{0, "data protection", "the desktop keyring is locked"})},
      {"no data", Bytes{}},
  };
  for (const Case& c : cases) {
    ScratchFolder folder;
    KeyProtector protector = testing::fake_protector();
    protector.protect = [&](std::span<const std::uint8_t>) { return c.answer; };
    auto key = load_or_create_master_key(folder.path(), protector);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().kind, CryptoErrorKind::DataProtection) << c.name;
    // The folder must hold neither a key file nor a temporary one after the failure, so the next
    // start finds it as fresh as this one did.
    EXPECT_TRUE(folder_names(folder.path()).empty()) << c.name;
  }
  ScratchFolder folder;
  KeyProtector refusing = testing::fake_protector();
  refusing.protect = [](std::span<const std::uint8_t>) -> std::expected<Bytes, platform::OsError> {
    return std::unexpected(platform::OsError{0, "data protection", "the desktop keyring is locked"});
  };
  EXPECT_NE(load_or_create_master_key(folder.path(), refusing).error().describe().find("keyring is locked"),
            std::string::npos)
      << "the diagnostic must say what is missing";
}

TEST(MasterKey, AKeyFileThatAppearsWhileCreatingIsAdoptedNotReplaced) {
  // Another process finishes first: its key file lands between our existence check and
  // our rename. We must end up with its key, and leave its file and no temporary behind.
  ScratchFolder folder;
  KeyProtector racing = testing::fake_protector();
  MasterKey theirs = key_of(0x77);
  Bytes their_blob = testing::fake_protector().protect(theirs).value();
  // protect runs only after the key file was found missing and before the new one is moved into
  // place, so writing the rival file from inside it hits that gap on every run, without threads or
  // timing.
  racing.protect = [&](std::span<const std::uint8_t> secret) {
    EXPECT_TRUE(platform::write_file(folder.path() / "master.key", their_blob));
    return testing::fake_protector().protect(secret);
  };
  auto key = load_or_create_master_key(folder.path(), racing);
  ASSERT_TRUE(key) << key.error().describe();
  // The key generated here is dropped for the one in the file. Returning our own would leave two
  // processes sealing entries the other cannot open.
  EXPECT_EQ(*key, theirs);
  EXPECT_EQ(read_all(folder.path() / "master.key"), their_blob);
  EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"master.key"});
}

TEST(MasterKey, AMissingCacheFolderIsAnIoError) {
  ScratchFolder folder;
  // The folder is a precondition and is not created on demand, so a missing one surfaces as a
  // storage error with the system's text behind the fixed prefix.
  auto key = load_or_create_master_key(folder.path() / "absent", testing::fake_protector());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind, CryptoErrorKind::Io);
  EXPECT_TRUE(key.error().describe().starts_with("storage operation failed: ")) << key.error().describe();
}

}  // namespace
}  // namespace lumora::cache
