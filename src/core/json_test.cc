#include "core/json.h"

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "core/member_names.h"
#include "core/testing/colliding_names.h"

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

// Anyone can make names that share one std::hash value (the generator works from the
// hash's own steps). Finding a repeated name must cost about the same for them as for any
// other names: the work is counted in slots and names looked at, against names of the same
// length and number that nobody chose.
TEST(JsonTest, NamesMadeToShareAHashCostNoMoreThanOtherNames) {
  constexpr std::size_t kCount = 2000;
  const std::vector<std::string> colliding = testing::names_with_one_std_hash(kCount);
  // The generator's premise, checked against the library this build uses.
  const std::size_t shared = std::hash<std::string_view>{}(colliding.front());
  for (const std::string& name : colliding) ASSERT_EQ(std::hash<std::string_view>{}(name), shared) << name;
  ASSERT_EQ(std::set<std::string>(colliding.begin(), colliding.end()).size(), kCount);
  std::vector<std::string> ordinary;
  for (std::size_t i = 0; i < kCount; ++i) {
    std::string name = "member-" + std::to_string(i);
    ordinary.push_back(name + std::string(16 - name.size(), '.'));
  }

  const auto work = [](const std::vector<std::string>& names) {
    Json::object_t members;
    json_detail::MemberNames table(members);
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(table.find(names[i]), std::nullopt) << names[i];
      static_cast<Json::object_t::Container&>(members).emplace_back(names[i], nullptr);
      table.add(i);
    }
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(table.find(names[i]), i) << names[i];
    return table.probes();
  };
  const std::size_t colliding_work = work(colliding);
  const std::size_t ordinary_work = work(ordinary);
  EXPECT_LE(colliding_work, 2 * ordinary_work) << "ordinary names: " << ordinary_work;

  // And through the reader: every name kept, a repeated one still found.
  std::string text = "{";
  for (const std::string& name : colliding) text += "\"" + name + "\":0,";
  auto whole = parse_json_record(text.substr(0, text.size() - 1) + "}");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), kCount);
  EXPECT_EQ(parse_json_record(text + "\"" + colliding[kCount / 2] + "\":1}").error(), JsonError::DuplicateKey);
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
