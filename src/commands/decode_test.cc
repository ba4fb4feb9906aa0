/*
 * Checks decode_args against one sample command that has two required and two optional arguments
 * of different types. The accepted inputs are also read back through the Args accessors, so
 * decoding and reading are tested as a pair. The refused inputs must yield a text naming both the
 * command and the argument at fault.
 */
#include "commands/decode.h"

#include <gtest/gtest.h>

namespace lumora::commands {
namespace {

// The declaration order matters to the refusal cases: for {} both name and count are missing, and
// name is reported because it comes first. The body is null since decoding does not call it.
Command sample() {
  return {"sample",
          {{"name", ArgType::String},
           {"count", ArgType::UnsignedInteger},
           {"force", ArgType::Boolean, true},
           {"paths", ArgType::StringArray, true}},
          {},
          RunMode::Handler,
          nullptr};
}

TEST(DecodeTest, AcceptsWellTypedArgumentsAndOptionalAbsentOrNull) {
  struct Case {
    const char* args;
  } cases[] = {
      {R"({"name":"a","count":0})"},
      {R"({"name":"","count":18446744073709551615,"force":null,"paths":null})"},
      {R"({"name":"a","count":1e3,"force":true,"paths":[]})"},
      {R"({"name":"a","count":7,"paths":["x","y"],"extra":{"ignored":1}})"},
  };
  for (const auto& c : cases) EXPECT_TRUE(decode_args(sample(), Json::parse(c.args))) << c.args;

  // 1e3 is parsed as a floating-point number, so this takes the double branch of both is_u64 and
  // to_u64 and must still read as 1000.
  auto decoded = decode_args(sample(), Json::parse(R"({"name":"n","count":1e3,"paths":["x"]})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->string("name"), "n");
  EXPECT_EQ(decoded->u64("count"), 1000u);
  EXPECT_EQ(decoded->optional_boolean("force"), std::nullopt);
  EXPECT_EQ(decoded->optional_strings("paths"), std::vector<std::string>{"x"});
  // The largest accepted integer must survive exactly; a detour through double would round it to
  // 2^64.
  auto big = decode_args(sample(), Json::parse(R"({"name":"n","count":18446744073709551615})"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->u64("count"), 18446744073709551615u);
}

// Each row has one expected culprit. The count 18446744073709551616 is 2^64, one past the limit,
// and a single number among the paths spoils the whole array.
TEST(DecodeTest, RejectsMissingOrMistypedArgumentsNamingArgumentAndCommand) {
  struct Case {
    const char* args;
    const char* argument;
  } cases[] = {
      {R"({})", "name"},
      {R"({"count":1})", "name"},
      {R"({"name":null,"count":1})", "name"},
      {R"({"Name":"a","count":1})", "name"},  // keys are case-sensitive
      {R"({"name":5,"count":1})", "name"},
      {R"({"name":"a"})", "count"},
      {R"({"name":"a","count":-1})", "count"},
      {R"({"name":"a","count":1.5})", "count"},
      {R"({"name":"a","count":18446744073709551616})", "count"},
      {R"({"name":"a","count":1e20})", "count"},
      {R"({"name":"a","count":"1"})", "count"},
      {R"({"name":"a","count":true})", "count"},
      {R"({"name":"a","count":1,"force":"yes"})", "force"},
      {R"({"name":"a","count":1,"paths":"x"})", "paths"},
      {R"({"name":"a","count":1,"paths":["x",1]})", "paths"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_args(sample(), Json::parse(c.args));
    // An assertion, not an expectation, because the lines below read error(), which a successful
    // result does not have.
    ASSERT_FALSE(decoded) << c.args;
    EXPECT_NE(decoded.error().find("sample"), std::string::npos) << decoded.error();
    EXPECT_NE(decoded.error().find(c.argument), std::string::npos) << decoded.error();
  }
}

TEST(DecodeTest, NoArgumentsMeansAnEmptyObjectAndNonObjectsAreRefused) {
  const Command none{"none", {}, {}, RunMode::Handler, nullptr};
  // nullptr converts to a JSON null here, and "text" below to a JSON string.
  EXPECT_TRUE(decode_args(none, nullptr));
  EXPECT_TRUE(decode_args(none, Json::object()));
  EXPECT_FALSE(decode_args(none, Json::array()));
  EXPECT_FALSE(decode_args(none, "text"));
  auto missing = decode_args(sample(), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("name"), std::string::npos);
}

}  // namespace
}  // namespace lumora::commands
