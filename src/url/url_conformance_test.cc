// The web-platform-tests URL data, read at run time so new cases are picked up. One test per
// file; every mismatch is reported with its input.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "url/form.h"
#include "url/url.h"

namespace lumora {
namespace {

// Reports a missing or unreadable file as a test failure and returns an empty array, so the
// caller's loop runs zero times and needs no error path of its own.
Json load_cases(const std::string& name) {
  const std::string path = std::string(LUMORA_WPT_URL_DIR) + "/" + name;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    ADD_FAILURE() << "conformance data missing: " << path
                  << " (the shared/ folder must sit beside the checkout)";
    return Json::array();
  }
  std::stringstream text;
  text << file.rdbuf();
  auto parsed = parse_json(text.str());
  if (!parsed || !parsed->is_array()) {
    ADD_FAILURE() << "conformance data unreadable: " << path;
    return Json::array();
  }
  return *parsed;
}

// Asks for ASCII-only JSON output, so control characters and look-alike letters in a case stay
// visible in the failure message.
std::string show(const std::string& text) { return Json(text).dump(-1, ' ', true); }

// Every component a case lists must match; returns the mismatches as text.
std::string compare(const Url& url, const Json& expected) {
  const std::pair<const char*, std::string> actual[] = {
      {"href", url.href()},         {"protocol", url.protocol()}, {"username", url.username()},
      {"password", url.password()}, {"host", url.host()},         {"hostname", url.hostname()},
      {"port", url.port()},         {"pathname", url.pathname()}, {"search", url.search()},
      {"hash", url.hash()},         {"origin", url.origin()},
  };
  std::string problems;
  for (const auto& [name, value] : actual) {
    // A component the case doesn't list is skipped rather than counted as a mismatch.
    if (!expected.contains(name)) continue;
    const std::string want = expected[name].get<std::string>();
    if (value != want) problems += std::string(" ") + name + "=" + show(value) + " want " + show(want);
  }
  if (expected.contains("searchParams")) {
    // query() requires a query to exist, so an absent one is read as empty. The round trip through
    // parse_form and serialize_form tests the form code along with the parser.
    const std::string query = url.has_query() ? url.query() : "";
    const std::string got = serialize_form(parse_form(query));
    const std::string want = expected["searchParams"].get<std::string>();
    if (got != want) problems += " searchParams=" + show(got) + " want " + show(want);
  }
  return problems;
}

TEST(UrlConformance, UrlTestData) {
  const Json cases = load_cases("urltestdata.json");
  int checked = 0;
  for (const Json& test : cases) {
    // Entries that aren't objects carry no case; they are skipped and not counted.
    if (!test.is_object()) continue;
    ++checked;
    const std::string input = test["input"].get<std::string>();
    std::optional<Url> base;
    if (test.contains("base") && test["base"].is_string()) {
      base = parse_url(test["base"].get<std::string>());
    }
    const bool base_given = test.contains("base") && test["base"].is_string();
    std::optional<Url> url;
    // A base that was given but failed to parse leaves url empty, so the case counts as a parse
    // failure instead of being tried without a base.
    if (!base_given || base) url = parse_url(input, base ? &*base : nullptr);
    const std::string where = "input " + show(input) +
                              (base_given ? " base " + show(test["base"].get<std::string>()) : "");
    if (test.value("failure", false)) {
      // The message reads url->href() just when the expectation fails, which is when url holds a
      // value.
      EXPECT_FALSE(url.has_value()) << where << " parsed as " << url->href() << ", want failure";
      // relativeTo marks a relative reference: it needs a base of that kind and then parses.
      const std::string relative_to = test.value("relativeTo", "");
      std::vector<std::string> bases;
      if (!relative_to.empty()) {
        // The base shares the scheme of an "http:" input because a special scheme without slashes
        // is relative only to a base of the same scheme.
        bases.push_back(input.starts_with("http:") ? "http://example.com/a/b" : "https://example.com/a/b");
      }
      // An input with no scheme of its own works against an opaque path just when it starts with
      // "#", so this base is added for "any-base" alone.
      if (relative_to == "any-base") bases.push_back("sc:opaque");
      for (const std::string& other : bases) {
        auto other_base = parse_url(other);
        // ASSERT leaves the whole test here, because the next line dereferences other_base.
        ASSERT_TRUE(other_base.has_value());
        EXPECT_TRUE(parse_url(input, &*other_base).has_value()) << where << " fails against " << other;
      }
      continue;
    }
    if (!url) {
      ADD_FAILURE() << where << " failed, want " << test.value("href", "");
      continue;
    }
    const std::string problems = compare(*url, test);
    EXPECT_TRUE(problems.empty()) << where << ":" << problems;
    // A serialisation must read back as itself.
    auto again = parse_url(url->href());
    EXPECT_TRUE(again && again->href() == url->href()) << where << " does not reparse";
  }
  // Fails when no case ran, so an empty data file can't pass.
  EXPECT_GT(checked, 0);
}

TEST(UrlConformance, ToAscii) {
  const Json cases = load_cases("toascii.json");
  int checked = 0;
  for (const Json& test : cases) {
    if (!test.is_object()) continue;
    ++checked;
    const std::string input = test["input"].get<std::string>();
    // The fixed path "/x" shows whether the host ended where it should.
    auto url = parse_url("https://" + input + "/x");
    // A null output marks a host that must be rejected.
    if (test["output"].is_null()) {
      EXPECT_FALSE(url.has_value()) << "host " << show(input) << " gave " << url->host() << ", want failure";
      continue;
    }
    const std::string want = test["output"].get<std::string>();
    if (!url) {
      ADD_FAILURE() << "host " << show(input) << " failed, want " << want;
      continue;
    }
    EXPECT_EQ(url->host(), want) << "host " << show(input);
    EXPECT_EQ(url->hostname(), want) << "host " << show(input);
    EXPECT_EQ(url->pathname(), "/x") << "host " << show(input);
    // Comparing the whole text also shows that no port, credentials or query crept in.
    EXPECT_EQ(url->href(), "https://" + want + "/x") << "host " << show(input);
  }
  EXPECT_GT(checked, 0);
}

// Only the UTF-8 column applies: this client always encodes queries as UTF-8.
TEST(UrlConformance, PercentEncoding) {
  const Json cases = load_cases("percent-encoding.json");
  int checked = 0;
  for (const Json& test : cases) {
    if (!test.is_object() || !test["output"].contains("utf-8")) continue;
    ++checked;
    const std::string input = test["input"].get<std::string>();
    const std::string want = test["output"]["utf-8"].get<std::string>();
    // One parse covers both places: the same input must come out as the same text from the query's
    // and the fragment's encode sets.
    auto url = parse_url("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(url.has_value()) << show(input);
    EXPECT_EQ(url->search(), "?" + want) << show(input);
    EXPECT_EQ(url->hash(), "#" + want) << show(input);
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace lumora
