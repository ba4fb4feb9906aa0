// The cache's commands: their bodies (limits, check order, results, the error mapping),
// and their rows through the real command table (decoding and the origin guard in front
// of every body, the store answering only allowed pages).
#include "commands/rows_cache.h"

#include <gtest/gtest.h>

#include <future>

#include "cache/store.h"
#include "cache/testing/test_support.h"
#include "cache/text.h"
#include "commands/fake_window.h"
#include "commands/table.h"
#include "config/build_settings.h"
#include "core/encoding.h"

namespace lumora::commands {
namespace {

using cache::CacheError;
using cache::CacheErrorKind;
using cache::CacheStore;
using cache::CryptoErrorKind;
using cache::kUploadQueueKey;
using cache::open_store;
using cache::OpenOptions;
using ScratchFolder = cache::testing::ScratchFolder;

// Runs the command bodies directly against a real store in a scratch folder, then repeats the main
// paths through the command table. The first fixture calls the functions with decoded arguments,
// so its tests see limits, check order and error codes alone. The second puts the store in a state
// registry and sends JSON arguments through decoding and the origin guard before a body runs. Both
// open the store with a fake protector, and the gtest fixtures give each test its own store.
class CacheCommandsTest : public ::testing::Test {
 protected:
  // value() throws if the store cannot be opened, so a broken setup fails the test here instead of
  // leaving store_ null for the body to dereference.
  void SetUp() override {
    store_ = open_store(folder_.path(), OpenOptions{cache::testing::fake_protector(), &unix_seconds_now}).value();
  }

  // Reduces a result to one comparable word: "ok" for any success, whatever its value, or the
  // error's code name. Tests that care about the returned value compare it separately.
  static std::string code_of(const std::expected<Json, AppError>& result) {
    return result ? "ok" : std::string(code_name(result.error().code));
  }

  // Declared before store_ because members are destroyed in reverse order: the fixture's handle on
  // the store is released while the folder object still exists.
  ScratchFolder folder_;
  std::shared_ptr<CacheStore> store_;
};

TEST_F(CacheCommandsTest, JsonRoundTripAndStatsCountTheSealedSize) {
  // The fixed text around the x's is 11 bytes: 9 for the opening {"text":" and 2 for the closing
  // "}. With 89 x's the value is exactly 100 bytes, so the 129 reported by the stats below means
  // 29 bytes on top of the payload.
  std::string value = "{\"text\":\"" + std::string(100 - 11, 'x') + "\"}";
  ASSERT_EQ(value.size(), 100u);
  EXPECT_EQ(cache_put_json(*store_, "app", "profile", value, 60).value(), Json(nullptr));
  EXPECT_EQ(cache_get_json(*store_, "app", "profile").value(), Json(value));
  EXPECT_EQ(to_json_text(cache_stats(*store_, "app").value()), "{\"entries\":1,\"bytes\":129,\"limit\":1073741824}");
  EXPECT_EQ(cache_get_json(*store_, "app", "absent").value(), Json(nullptr));
  EXPECT_EQ(cache_get_binary(*store_, "app", "absent").value(), Json(nullptr));
  // A JSON entry read as binary comes back with its media type.
  auto binary = cache_get_binary(*store_, "app", "profile").value();
  // The page gets the stored text itself, encoded, so the Base64 is compared with that of the
  // original string and not with a reserialised value.
  EXPECT_EQ(to_json_text(binary), "{\"data\":\"" + encode_base64(as_bytes(value)) + "\",\"mime\":\"application/json\"}");
}

TEST_F(CacheCommandsTest, BinaryRoundTripKeepsBytesAndMediaTypeAsGiven) {
  // The bytes include zero, which would cut the data short if it were handled as a C string, and
  // 0xFF, which cannot occur in UTF-8 and makes the JSON read below fail.
  Bytes data = {0x00, 0xFF, 0x80, 0x7F, 0x0A};
  EXPECT_TRUE(cache_put_binary(*store_, "app", "thumb", encode_base64(data), " image/png", 60));
  auto got = cache_get_binary(*store_, "app", "thumb").value();
  EXPECT_EQ(got["data"], encode_base64(data));
  EXPECT_EQ(got["mime"], " image/png") << "stored untrimmed";
  // Not UTF-8, so it cannot be read as JSON text; the entry stays.
  EXPECT_EQ(code_of(cache_get_json(*store_, "app", "thumb")), "internal_error");
  // A failed text read must not delete the entry: the bytes are intact and only the wrong command
  // was used. A payload that cannot be decrypted is treated differently, as
  // AnUnreadablePayloadIsAnInternalErrorOnceAndThenGone shows.
  EXPECT_EQ(cache_get_binary(*store_, "app", "thumb").value()["data"], encode_base64(data));
  // Binary bytes that happen to be UTF-8 come back as text.
  EXPECT_TRUE(cache_put_binary(*store_, "app", "note", encode_base64(as_bytes("h\xc3\xa9llo")), "text/plain", 60));
  EXPECT_EQ(cache_get_json(*store_, "app", "note").value(), Json("h\xc3\xa9llo"));
}

TEST_F(CacheCommandsTest, LimitsAtTheirEdgesAndCheckOrder) {
  // The two quotes count towards the limit, so 8388606 letters give a value of exactly 8388608
  // bytes.
  const std::string json_at_limit = "\"" + std::string(kMaxJsonValueBytes - 2, 'a') + "\"";
  // A trailing space keeps the text valid JSON, so its size is the only thing wrong with the value
  // itself.
  const std::string json_over = json_at_limit + " ";
  // 2097152 bytes are 699050 groups of three plus two bytes, which encode to 2796204 characters
  // ending in one "=". One byte more fills the last group and also gives 2796204 characters,
  // without padding. The two texts are equally long, so a size check has to count the padding as
  // well as the length.
  const std::string b64_at_limit = encode_base64(Bytes(kMaxBinaryBytes, 1));
  const std::string b64_over = encode_base64(Bytes(kMaxBinaryBytes + 1, 1));
  // The bad digit sits in the middle, away from the padding, so the decoded size worked out from
  // the length stays one byte over the limit.
  std::string b64_over_bad_digit = b64_over;
  b64_over_bad_digit[b64_over.size() / 2] = '!';
  // run is deferred so that each case executes inside the loop, where a mismatch is reported with
  // the case's name.
  struct Case {
    const char* name;
    std::function<std::expected<Json, AppError>()> run;
    const char* expected;
  };
  // Captures by copy because the returned lambda outlives this call: references to value, ttl and
  // key would dangle by the time the loop runs it. The default key is an allowed one, so a case
  // fails on its key only if it names another.
  auto put_json = [&](std::string value, std::uint64_t ttl, std::string key = "k") {
    return [=, this] { return cache_put_json(*store_, "ns", key, value, ttl); };
  };
  // Takes the Base64 text as the page would send it, not raw bytes, so that malformed encodings
  // can be passed through unchanged.
  auto put_bin = [&](std::string data, std::string mime, std::uint64_t ttl, std::string key = "k") {
    return [=, this] { return cache_put_binary(*store_, "ns", key, data, mime, ttl); };
  };
  const std::string ok_data = encode_base64(as_bytes("abc"));
  // Cases with two faults pin the check order, since the expected code tells which check answered
  // first. An oversized JSON value with ttl 0 must report its size, and so must an oversized
  // binary with an empty media type and ttl 0. Dropping the first character of the oversized
  // Base64 leaves 2796203 characters, not a multiple of four, so that text is malformed before it
  // has a size. In "YWJjYR==" the R is 010001, whose last four bits belong to no byte and must be
  // zero.
  std::vector<Case> cases = {
      {"json value at 8 MiB", put_json(json_at_limit, 60), "ok"},
      {"json value one byte over, ttl also bad", put_json(json_over, 0), "cache_payload_too_large"},
      {"json not JSON", put_json("{\"a\":1", 60), "invalid_request"},
      {"json ttl 0", put_json("{}", 0), "invalid_request"},
      {"json ttl 1", put_json("{}", 1), "ok"},
      {"json ttl 30 days", put_json("{}", kMaxTtlSeconds), "ok"},
      {"json ttl 30 days + 1", put_json("{}", kMaxTtlSeconds + 1), "invalid_request"},
      {"json ttl huge", put_json("{}", std::numeric_limits<std::uint64_t>::max()), "invalid_request"},
      {"binary at 2 MiB", put_bin(b64_at_limit, "application/octet-stream", 60), "ok"},
      {"binary one byte over, mime also bad", put_bin(b64_over, "", 0), "cache_payload_too_large"},
      {"binary bad base64 before size", put_bin(b64_over.substr(1), "m", 60), "invalid_request"},
      // The size follows from the length; a page's oversized text is refused before it is
      // decoded, so a bad digit in it is never reached.
      {"binary over 2 MiB by its length, bad digit inside", put_bin(b64_over_bad_digit, "m", 60),
       "cache_payload_too_large"},
      {"binary with a space", put_bin("YWJj YQ==", "m", 60), "invalid_request"},
      {"binary missing padding", put_bin("YWJjYQ", "m", 60), "invalid_request"},
      {"binary url-safe alphabet", put_bin("-_-_", "m", 60), "invalid_request"},
      {"binary non-zero trailing bits", put_bin("YWJjYR==", "m", 60), "invalid_request"},
      {"binary line break", put_bin("YWJj\nYQ==", "m", 60), "invalid_request"},
      {"binary ttl 0", put_bin(ok_data, "m", 0), "invalid_request"},
      {"binary ttl 30 days + 1", put_bin(ok_data, "m", kMaxTtlSeconds + 1), "invalid_request"},
      {"mime 255 bytes", put_bin(ok_data, std::string(255, 'm'), 60), "ok"},
      {"mime 256 bytes", put_bin(ok_data, std::string(256, 'm'), 60), "invalid_request"},
      {"mime only spaces", put_bin(ok_data, "   ", 60), "invalid_request"},
      {"mime empty", put_bin(ok_data, "", 60), "invalid_request"},
      {"mime with tab", put_bin(ok_data, "text/\tplain", 60), "invalid_request"},
      {"mime with line feed", put_bin(ok_data, "text/plain\n", 60), "invalid_request"},
      {"mime with DEL", put_bin(ok_data, "text/pl\x7f" "ain", 60), "invalid_request"},
      {"mime with bytes above 0x7f", put_bin(ok_data, "text/caf\xc3\xa9", 60), "ok"},
      {"binary size checked before the key", put_bin(b64_over, "m", 60, "payment"), "cache_payload_too_large"},
      {"json size checked before the key", put_json(json_over, 60, "payment"), "cache_payload_too_large"},
      {"empty binary", put_bin("", "m", 60), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(c.run()), c.expected) << c.name;
}

// The keys cover a forbidden word in mixed case, inside a longer path and behind a prefix, then an
// empty and a blank key. The other arguments are valid, so the key is the only possible reason for
// each refusal.
TEST_F(CacheCommandsTest, ForbiddenKeysAreInvalidRequestOnEveryCommandThatTakesAKey) {
  ASSERT_TRUE(cache_put_json(*store_, "ns", "fine", "1", 60));
  for (std::string key : {"PayMent", "user/payment-card", "x-Session-Token", "", "  "}) {
    EXPECT_EQ(code_of(cache_get_json(*store_, "ns", key)), "invalid_request") << key;
    EXPECT_EQ(code_of(cache_put_json(*store_, "ns", key, "1", 60)), "invalid_request") << key;
    EXPECT_EQ(code_of(cache_get_binary(*store_, "ns", key)), "invalid_request") << key;
    EXPECT_EQ(code_of(cache_put_binary(*store_, "ns", key, "YQ==", "m", 60)), "invalid_request") << key;
    // A refused key must not be taken for an absent one, which would clear the whole namespace.
    // The read of "fine" at the end of the test would then return null.
    EXPECT_EQ(code_of(cache_clear(*store_, "ns", key)), "invalid_request") << key;
  }
  // A blank namespace is refused like an empty one, also by the commands that were given no key.
  EXPECT_EQ(code_of(cache_stats(*store_, " ")), "invalid_request");
  EXPECT_EQ(code_of(cache_clear(*store_, "", std::nullopt)), "invalid_request");
  EXPECT_EQ(cache_get_json(*store_, "ns", "fine").value(), Json("1"));
}

TEST_F(CacheCommandsTest, ThePageReadsAndClearsTheUploadQueueButNeverWritesIt) {
  // Written through the store itself, which accepts this key. The refusal of page writes therefore
  // belongs to the commands, and code that holds the store can still save the queue.
  ASSERT_TRUE(store_->put_json_entry("ns", kUploadQueueKey, "[]", 60));
  EXPECT_EQ(code_of(cache_put_json(*store_, "ns", kUploadQueueKey, "[{}]", 60)), "invalid_request");
  // "W10=" is valid Base64 for "[]" and the media type is well formed, so only the key can cause
  // the refusal. Without this check the page could replace the queue through the binary command.
  EXPECT_EQ(code_of(cache_put_binary(*store_, "ns", kUploadQueueKey, "W10=", "application/json", 60)),
            "invalid_request");
  EXPECT_EQ(cache_get_json(*store_, "ns", kUploadQueueKey).value(), Json("[]"));
  // Only the exact key is the client's: the page keeps every other name.
  EXPECT_EQ(code_of(cache_put_json(*store_, "ns", "upload-queue-draft", "[]", 60)), "ok");
  // The reserved key is compared exactly, letter case included, unlike the forbidden words, which
  // match in any case.
  EXPECT_EQ(code_of(cache_put_json(*store_, "ns", "Upload-Queue", "[]", 60)), "ok");
  EXPECT_EQ(cache_clear(*store_, "ns", std::string_view(kUploadQueueKey)).value(), Json(1));
}

// The counts follow from three entries: clearing "a" removes one, clearing it again removes none
// and is still a success, and clearing the namespace removes the two left. The same key in "other"
// must survive all three calls.
TEST_F(CacheCommandsTest, ClearRemovesANamespaceOrOneKey) {
  for (std::string key : {"a", "b", "c"}) ASSERT_TRUE(cache_put_json(*store_, "ns", key, "[]", 60));
  ASSERT_TRUE(cache_put_json(*store_, "other", "a", "[]", 60));
  EXPECT_EQ(cache_clear(*store_, "ns", "a").value(), Json(1));
  EXPECT_EQ(cache_clear(*store_, "ns", "a").value(), Json(0));
  EXPECT_EQ(cache_clear(*store_, "ns", std::nullopt).value(), Json(2));
  EXPECT_EQ(to_json_text(cache_stats(*store_, "ns").value()), "{\"entries\":0,\"bytes\":0,\"limit\":1073741824}");
  EXPECT_EQ(cache_get_json(*store_, "other", "a").value(), Json("[]"));
}

TEST_F(CacheCommandsTest, AnUnreadablePayloadIsAnInternalErrorOnceAndThenGone) {
  ASSERT_TRUE(cache_put_json(*store_, "ns", "k", "{\"v\":1}", 60));
  std::filesystem::path file;
  // The store holds a single entry here, so the one regular file found is its payload. With more
  // entries the loop would keep whichever file came last.
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder_.path() / "payloads"))
    if (e.is_regular_file()) file = e.path();
  Bytes damaged = *platform::read_file(file);
  // Flipping one bit keeps the file's length, so the damage has to be found from the content and
  // not from the size.
  damaged.back() ^= 1;
  ASSERT_TRUE(platform::write_file(file, damaged));
  auto first = cache_get_json(*store_, "ns", "k");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), AppError::of(ErrorCode::internal_error));
  EXPECT_EQ(first.error().message, "A desktop component could not complete this request.");
  // The failed read has dropped the entry, so the page sees an ordinary miss and can store the
  // value again instead of meeting the same error on every read.
  EXPECT_EQ(cache_get_json(*store_, "ns", "k").value(), Json(nullptr));
}

// Calls the mapping directly, because some of these errors, such as a full disk, are hard to
// provoke through a store. The database and io cases carry a detail text, and the loop checks that
// the described error does not appear in the page's message.
TEST(CacheErrorMapping, EveryKindMapsToItsCode) {
  struct Case {
    CacheError error;
    ErrorCode code;
  };
  std::vector<Case> cases = {
      {CacheError::of(CacheErrorKind::ForbiddenKey), ErrorCode::invalid_request},
      {CacheError::of(CacheErrorKind::MissingNamespace), ErrorCode::invalid_request},
      {CacheError::of(CacheErrorKind::InvalidMetadata), ErrorCode::invalid_request},
      {CacheError::from({CryptoErrorKind::Decryption, {}}), ErrorCode::internal_error},
      {CacheError::database("disk I/O error"), ErrorCode::internal_error},
      {CacheError::io("rename: No space left on device"), ErrorCode::internal_error},
  };
  for (const Case& c : cases) {
    AppError mapped = to_app_error(c.error);
    EXPECT_EQ(mapped, AppError::of(c.code)) << c.error.describe();
    EXPECT_EQ(mapped.message.find(c.error.describe()), std::string::npos) << "internal text must not leak";
  }
  EXPECT_EQ(to_app_error(CacheError::of(CacheErrorKind::ForbiddenKey)).message, "The request is invalid.");
}

// --- The rows in the command table ---

class CacheRowsTest : public ::testing::Test {
 protected:
  // The registry shares the store with the fixture, so a test can prepare or inspect entries
  // behind the commands' back. The address carries a path and a query to show that the guard
  // accepts any page of the service's origin.
  void SetUp() override {
    store_ = open_store(folder_.path(), OpenOptions{cache::testing::fake_protector(), &unix_seconds_now}).value();
    state_.add<CacheStore>(store_);
    window_.address = std::string(config::kServiceOrigin) + "/app?native=1";
  }

  // Sends one request through a new table and blocks until it is answered. The callback may run on
  // the pool's thread, so the result travels through a promise. A command that did not answer
  // would hang the test here instead of failing it.
  Outcome call(std::string_view name, Json args, const StateRegistry& state) {
    CommandTable table(cache_commands(), state, services_, tasks_);
    std::promise<Outcome> answer;
    table.handle(name, args, &window_, [&](Outcome outcome) { answer.set_value(std::move(outcome)); });
    return answer.get_future().get();
  }
  Outcome call(std::string_view name, Json args) { return call(name, std::move(args), state_); }

  // Keeps the two kinds of refusal apart: "text" is a plain string, given when arguments or state
  // are missing, and "error" is an AppError with a code.
  static std::string describe(const Outcome& outcome) {
    if (outcome) return "ok " + to_json_text(*outcome);
    if (auto* text = std::get_if<std::string>(&outcome.error())) return "text " + *text;
    return "error " + std::get<AppError>(outcome.error()).to_json();
  }

  ScratchFolder folder_;
  std::shared_ptr<CacheStore> store_;
  StateRegistry state_;
  host::Services services_;
  ThreadPool tasks_{1};
  testing::FakeWindow window_;
};

TEST_F(CacheRowsTest, TheServicePageUsesEveryCommand) {
  Json put = {{"namespace", "app"}, {"key", "k"}, {"value", "{\"a\":1}"}, {"ttlSeconds", 60}};
  EXPECT_EQ(describe(call("cache_put_json", put)), "ok null");
  // The value comes back as a JSON string that holds the stored text, hence the escaped quotes.
  // The page has to parse it a second time to get the object.
  EXPECT_EQ(describe(call("cache_get_json", {{"namespace", "app"}, {"key", "k"}})), "ok \"{\\\"a\\\":1}\"");
  Json binary = {{"namespace", "app"}, {"key", "b"}, {"data", "AAE="}, {"mime", "x/y"}, {"ttlSeconds", 60}};
  EXPECT_EQ(describe(call("cache_put_binary", binary)), "ok null");
  EXPECT_EQ(describe(call("cache_get_binary", {{"namespace", "app"}, {"key", "b"}})),
            "ok {\"data\":\"AAE=\",\"mime\":\"x/y\"}");
  // 7 bytes of {"a":1} and the 2 bytes that "AAE=" decodes to, plus 29 for each of the two
  // entries, make 67.
  EXPECT_EQ(describe(call("cache_stats", {{"namespace", "app"}})),
            "ok {\"entries\":2,\"bytes\":67,\"limit\":1073741824}");
  EXPECT_EQ(describe(call("cache_clear", {{"namespace", "app"}, {"key", "b"}})), "ok 1");
  EXPECT_EQ(describe(call("cache_clear", {{"namespace", "app"}, {"key", nullptr}})), "ok 1") << "null key: whole namespace";
  EXPECT_EQ(describe(call("cache_get_json", {{"namespace", "app"}, {"key", "k"}})), "ok null");
}

TEST_F(CacheRowsTest, OtherPagesAreRefusedBeforeTheStoreIsTouched) {
  // Stored without the guard, so there is an entry that a wrongly admitted put or clear would
  // visibly change.
  ASSERT_TRUE(store_->put_json_entry("app", "k", "\"kept\"", 60));
  for (std::string address : {"https://localhost:8444/app", "https://foreign.test/app", "http://localhost:8443/app",
                              "https://sub.localhost:8443/app", "about:blank"}) {
    window_.address = address;
    Json put = {{"namespace", "app"}, {"key", "k"}, {"value", "\"changed\""}, {"ttlSeconds", 60}};
    // The put would overwrite the entry and the clear, having no key, would empty the namespace.
    // Either one getting through shows in the check after the loops.
    for (auto [name, args] : std::vector<std::pair<const char*, Json>>{
             {"cache_put_json", put},
             {"cache_get_json", {{"namespace", "app"}, {"key", "k"}}},
             {"cache_clear", {{"namespace", "app"}}},
             {"cache_stats", {{"namespace", "app"}}}}) {
      EXPECT_EQ(describe(call(name, args)),
                "error {\"code\":\"forbidden_origin\",\"message\":\"This page cannot use desktop features.\"}")
          << name << " from " << address;
    }
  }
  EXPECT_EQ(store_->get_entry("app", "k").value(), std::optional<Bytes>(Bytes{'"', 'k', 'e', 'p', 't', '"'}));
}

// Decoding runs before the origin guard, so a malformed call from a foreign page gets the text
// answer and not forbidden_origin.
TEST_F(CacheRowsTest, BadArgumentsAreRefusedAsTextNamingThemEvenFromForeignPages) {
  window_.address = "https://foreign.test/";
  struct Case {
    const char* command;
    Json args;
    const char* argument;
  };
  // Covers absent arguments and wrong types: a negative number for an unsigned one, a number for a
  // string, and a number for the optional key, which accepts a string or null.
  std::vector<Case> cases = {
      {"cache_stats", Json::object(), "namespace"},
      {"cache_get_json", {{"namespace", "app"}}, "key"},
      {"cache_put_json", {{"namespace", "app"}, {"key", "k"}, {"value", "1"}, {"ttlSeconds", -1}}, "ttlSeconds"},
      {"cache_put_json", {{"namespace", "app"}, {"key", "k"}, {"value", 1}, {"ttlSeconds", 1}}, "value"},
      {"cache_put_binary", {{"namespace", "app"}, {"key", "k"}, {"data", ""}, {"ttlSeconds", 1}}, "mime"},
      {"cache_clear", {{"namespace", "app"}, {"key", 5}}, "key"},
  };
  for (const Case& c : cases) {
    std::string answer = describe(call(c.command, c.args));
    EXPECT_TRUE(answer.starts_with("text ")) << c.command << ": " << answer;
    EXPECT_NE(answer.find(c.argument), std::string::npos) << answer;
    EXPECT_NE(answer.find(c.command), std::string::npos) << answer;
  }
  // The address returns to the service's page so that the guard cannot be what refuses. The
  // missing store is then the only fault left.
  StateRegistry empty;
  window_.address = std::string(config::kServiceOrigin) + "/app";
  std::string answer = describe(call("cache_stats", {{"namespace", "app"}}, empty));
  EXPECT_TRUE(answer.starts_with("text ") && answer.find("store") != std::string::npos) << answer;
}

}  // namespace
}  // namespace lumora::commands
