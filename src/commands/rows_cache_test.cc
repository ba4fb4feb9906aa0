// The six cache rows through the real command table: decoding, the origin guard in front
// of every body, and the store answering only allowed pages.

#include <gtest/gtest.h>

#include <future>

#include "config/build_settings.h"
#include "cache/store.h"
#include "cache/testing/test_support.h"
#include "commands/fake_window.h"
#include "commands/table.h"

namespace lumora::cache {
namespace {

using commands::CommandTable;
using commands::Outcome;

class CacheRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(folder_.path(), OpenOptions{testing::fake_protector(), &unix_seconds_now}).value();
    state_.add<CacheStore>(store_);
    window_.address = std::string(config::kServiceOrigin) + "/app?native=1";
  }

  Outcome call(std::string_view name, Json args, const StateRegistry& state) {
    CommandTable table(commands::cache_commands(), state, services_, tasks_);
    std::promise<Outcome> answer;
    table.handle(name, args, &window_, [&](Outcome outcome) { answer.set_value(std::move(outcome)); });
    return answer.get_future().get();
  }
  Outcome call(std::string_view name, Json args) { return call(name, std::move(args), state_); }

  static std::string describe(const Outcome& outcome) {
    if (outcome) return "ok " + to_json_text(*outcome);
    if (auto* text = std::get_if<std::string>(&outcome.error())) return "text " + *text;
    return "error " + std::get<AppError>(outcome.error()).to_json();
  }

  testing::ScratchFolder folder_;
  std::shared_ptr<CacheStore> store_;
  StateRegistry state_;
  host::Services services_;
  ThreadPool tasks_{1};
  commands::testing::FakeWindow window_;
};

TEST_F(CacheRowsTest, TheServicePageUsesEveryCommand) {
  Json put = {{"namespace", "app"}, {"key", "k"}, {"value", "{\"a\":1}"}, {"ttlSeconds", 60}};
  EXPECT_EQ(describe(call("cache_put_json", put)), "ok null");
  EXPECT_EQ(describe(call("cache_get_json", {{"namespace", "app"}, {"key", "k"}})), "ok \"{\\\"a\\\":1}\"");
  Json binary = {{"namespace", "app"}, {"key", "b"}, {"data", "AAE="}, {"mime", "x/y"}, {"ttlSeconds", 60}};
  EXPECT_EQ(describe(call("cache_put_binary", binary)), "ok null");
  EXPECT_EQ(describe(call("cache_get_binary", {{"namespace", "app"}, {"key", "b"}})),
            "ok {\"data\":\"AAE=\",\"mime\":\"x/y\"}");
  EXPECT_EQ(describe(call("cache_stats", {{"namespace", "app"}})),
            "ok {\"entries\":2,\"bytes\":67,\"limit\":1073741824}");
  EXPECT_EQ(describe(call("cache_clear", {{"namespace", "app"}, {"key", "b"}})), "ok 1");
  EXPECT_EQ(describe(call("cache_clear", {{"namespace", "app"}, {"key", nullptr}})), "ok 1") << "null key: whole namespace";
  EXPECT_EQ(describe(call("cache_get_json", {{"namespace", "app"}, {"key", "k"}})), "ok null");
}

TEST_F(CacheRowsTest, OtherPagesAreRefusedBeforeTheStoreIsTouched) {
  ASSERT_TRUE(store_->put_json_entry("app", "k", "\"kept\"", 60));
  for (std::string address : {"https://localhost:8444/app", "https://foreign.test/app", "http://localhost:8443/app",
                              "https://sub.localhost:8443/app", "about:blank"}) {
    window_.address = address;
    Json put = {{"namespace", "app"}, {"key", "k"}, {"value", "\"changed\""}, {"ttlSeconds", 60}};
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

TEST_F(CacheRowsTest, BadArgumentsAreRefusedAsTextNamingThemEvenFromForeignPages) {
  window_.address = "https://foreign.test/";
  struct Case {
    const char* command;
    Json args;
    const char* argument;
  };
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
  StateRegistry empty;
  window_.address = std::string(config::kServiceOrigin) + "/app";
  std::string answer = describe(call("cache_stats", {{"namespace", "app"}}, empty));
  EXPECT_TRUE(answer.starts_with("text ") && answer.find("store") != std::string::npos) << answer;
}

}  // namespace
}  // namespace lumora::cache
