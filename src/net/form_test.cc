/*
 * Runs encode_form over a table of field lists and compares exact strings, including reserved
 * characters, a two-byte UTF-8 letter, an empty value and an empty list.
 */
#include <gtest/gtest.h>

#include "net/http.h"

namespace lumora::net {
namespace {

TEST(EncodeForm, KeepsOrderAndEscapesAsBrowsersDo) {
  struct Case {
    std::vector<FormField> fields;
    std::string expected;
  };
  const Case cases[] = {
      {{{"upload_id", "nat_0a1b"}, {"native_key", "00ff"}}, "upload_id=nat_0a1b&native_key=00ff"},
      {{{"a b", "c&d=e"}}, "a+b=c%26d%3De"},
      {{{"k", "*-._~/"}}, "k=*-._%7E%2F"},
      {{{"k", "\xC3\xA9"}}, "k=%C3%A9"},
      {{{"empty", ""}}, "empty="},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_form(c.fields), c.expected);
}

}  // namespace
}  // namespace lumora::net
