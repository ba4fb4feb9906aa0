#include <gtest/gtest.h>

#include "url/form.h"

namespace lumora {
namespace {

TEST(Form, ParsesPairsInOrderWithPlusPercentAndReplacement) {
  const std::pair<std::string_view, FormPairs> cases[] = {
      {"", {}},
      {"state=abc&code=x%2By+z", {{"state", "abc"}, {"code", "x+y z"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"&&flag&=v&", {{"flag", ""}, {"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"%zz=%4&%=%%41", {{"%zz", "%4"}, {"%", "%A"}}},
      {"bad=%FF%C3&ok=%C3%BC", {{"bad", "\xEF\xBF\xBD\xEF\xBF\xBD"}, {"ok", "\xC3\xBC"}}},
      {"nul=%00", {{"nul", std::string("\0", 1)}}},
  };
  for (const auto& [input, pairs] : cases) {
    EXPECT_EQ(parse_form(input), pairs) << input;
  }
}

TEST(Form, SerialisesWithTheFormSetAndSpaceAsPlus) {
  const std::pair<FormPairs, std::string_view> cases[] = {
      {{}, ""},
      {{{"native_browser_auth", "1"}, {"port", "5123"}}, "native_browser_auth=1&port=5123"},
      {{{"a b", "c&d=e+f"}}, "a+b=c%26d%3De%2Bf"},
      {{{"safe", "*-._AZaz09"}, {"unsafe", "~!'()/?#%"}}, "safe=*-._AZaz09&unsafe=%7E%21%27%28%29%2F%3F%23%25"},
      {{{"\xC3\xBC", "\xFF"}}, "%C3%BC=%EF%BF%BD"},
      {{{"", ""}, {"", ""}}, "=&="},
  };
  for (const auto& [pairs, text] : cases) {
    EXPECT_EQ(serialize_form(pairs), text);
  }
}

TEST(Form, SerialisationReadsBackAsTheSamePairs) {
  const FormPairs pairs = {{"token", "a+b/c=="}, {"x y", "\xE2\x80\xA0 & \xF0\x9F\x98\x80"}, {"", "="}};
  EXPECT_EQ(parse_form(serialize_form(pairs)), pairs);
}

}  // namespace
}  // namespace lumora
