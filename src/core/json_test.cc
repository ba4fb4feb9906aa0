#include "core/json.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonTest, AcceptsExactlyOneValueWithSurroundingWhiteSpace) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},       {"  [1,2] ", true}, {"\t\"x\"\n", true}, {"null", true},
      {"{", false},       {"1 2", false},     {"", false},         {"{} x", false},
      {"[1,]", false},    {"{'a':1}", false}, {"/*c*/1", false},   {"[1] [2]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).has_value(), c.ok) << c.text;
}

TEST(JsonTest, NestingLimitIs127Levels) {
  EXPECT_TRUE(parse_json(nested_arrays(127)).has_value());
  auto too_deep = parse_json(nested_arrays(128));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), JsonError::TooDeep);

  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse_json(objects).has_value());
  EXPECT_FALSE(parse_json("[" + objects + "]").has_value());
}

TEST(JsonTest, KeepsMemberOrder) {
  auto value = parse_json(R"({"z":1,"a":2,"m":[true,null]})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_json_text(*value), R"({"z":1,"a":2,"m":[true,null]})");
}

TEST(JsonTest, RecordRefusesRepeatedMemberAtAnyLevel) {
  EXPECT_EQ(parse_json_record(R"({"a":1,"a":2})").error(), JsonError::DuplicateKey);
  EXPECT_EQ(parse_json_record(R"({"a":{"b":1,"b":1}})").error(), JsonError::DuplicateKey);
  EXPECT_TRUE(parse_json_record(R"({"a":{"b":1},"b":{"a":1}})").has_value());
  EXPECT_EQ(parse_json_record("[1]").error(), JsonError::NotObject);
}

// Names are found through a hash of the names seen, not by order or neighbourhood: a name
// repeated far from its first place, names that differ only at their end, and the empty
// name are all told apart; repeated names in lenient reads keep their first place.
TEST(JsonTest, RepeatedNamesAreFoundWhereverTheyStand) {
  std::string many = "{";
  for (int i = 0; i < 5000; ++i) many += "\"n" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  struct Case {
    std::string text;
    bool strict_ok;
    const char* lenient;  // what the lenient reader makes of it
  } cases[] = {
      {many + "\"n0\":-1}", false, nullptr},
      {many + "\"n4999\":-1}", false, nullptr},
      {many + "\"n5000\":-1}", true, nullptr},
      {R"({"":1,"a":2,"":3})", false, R"({"":3,"a":2})"},
      {R"({"ab":1,"aB":2,"abc":3,"a":4})", true, R"({"ab":1,"aB":2,"abc":3,"a":4})"},
      {R"({"a":{"a":1},"b":[{"a":1},{"a":2}],"a":[]})", false, R"({"a":[],"b":[{"a":1},{"a":2}]})"},
      {R"({"x":{"y":1,"z":2},"y":{"x":{"y":3}}})", true, R"({"x":{"y":1,"z":2},"y":{"x":{"y":3}}})"},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text.substr(c.text.size() > 60 ? c.text.size() - 60 : 0);
    auto strict = parse_json_record(c.text);
    EXPECT_EQ(strict.has_value(), c.strict_ok) << shown;
    if (!c.strict_ok) {
      EXPECT_EQ(strict.error(), JsonError::DuplicateKey) << shown;
    }
    auto lenient = parse_json(c.text);
    ASSERT_TRUE(lenient.has_value()) << shown;
    if (c.lenient) {
      EXPECT_EQ(to_json_text(*lenient), c.lenient) << shown;
    }
  }
  auto last_wins = parse_json(many + "\"n0\":-1}");
  ASSERT_TRUE(last_wins.has_value());
  EXPECT_EQ(last_wins->size(), 5000u);
  EXPECT_EQ(last_wins->begin().key(), "n0");
  EXPECT_EQ(last_wins->begin().value(), -1);
}

TEST(JsonTest, RecordReaderChecksPresenceAndType) {
  auto value = parse_json_record(
      R"({"s":"x","n":5,"neg":-1,"big":18446744073709551615,"f":1.5,"b":true,"l":["a","b"],"bad":["a",1],"nul":null})");
  ASSERT_TRUE(value.has_value());
  RecordReader r(*value);
  EXPECT_EQ(r.string("s").value(), "x");
  EXPECT_EQ(r.string("n").error(), JsonError::WrongType);
  EXPECT_EQ(r.string("missing").error(), JsonError::MissingMember);
  EXPECT_EQ(r.u64("n").value(), 5u);
  EXPECT_EQ(r.u64("big").value(), 18446744073709551615u);
  EXPECT_EQ(r.u64("neg").error(), JsonError::WrongType);
  EXPECT_EQ(r.u64("f").error(), JsonError::WrongType);
  EXPECT_EQ(r.i64("neg").value(), -1);
  EXPECT_EQ(r.i64("big").error(), JsonError::WrongType);
  EXPECT_EQ(r.boolean("b").value(), true);
  EXPECT_EQ(r.strings("l").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.strings("bad").error(), JsonError::WrongType);
  EXPECT_EQ(r.optional_string("nul").value(), std::nullopt);
  EXPECT_EQ(r.optional_string("missing").value(), std::nullopt);
  EXPECT_EQ(r.optional_string("s").value(), "x");
  EXPECT_EQ(r.optional_string("n").error(), JsonError::WrongType);
}

TEST(JsonTest, InvalidUtf8InInputIsASyntaxErrorNotAnException) {
  EXPECT_EQ(parse_json("\"\xFF\"").error(), JsonError::Syntax);
}

}  // namespace
}  // namespace lumora
