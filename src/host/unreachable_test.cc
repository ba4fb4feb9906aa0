#include "host/unreachable.h"

#include <gtest/gtest.h>

#include "host/assets.h"
#include "host/page_origin.h"
#include "url/form.h"

namespace lumora::host {
namespace {

TEST(UnreachablePage, RetriesComeAfterAFewSecondsAndSlowDownToOneAMinute) {
  const std::pair<int, int> expected[] = {{1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 60}, {7, 60}, {1000, 60}};
  for (auto [failures, seconds] : expected) EXPECT_EQ(retry_delay(failures).count(), seconds) << failures;
}

TEST(UnreachablePage, TheAddressIsALocalPageCarryingReasonTargetAndRetry) {
  const std::string target = "https://localhost:8443/app?native=1&desktop_version=1.0.248#a b";
  const std::pair<Unreachable, std::string> reasons[] = {
      {Unreachable::Refused, "refused"},     {Unreachable::NameUnknown, "name"},
      {Unreachable::Offline, "offline"},     {Unreachable::TimedOut, "timeout"},
      {Unreachable::Interrupted, "interrupted"}, {Unreachable::NotSecure, "insecure"},
  };
  for (const auto& [reason, word] : reasons) {
    const std::string address = unreachable_page_address(reason, target, std::chrono::seconds(8));
    EXPECT_EQ(classify_page_address(address), PageKind::Local) << address;
    const auto query_at = address.find('?');
    ASSERT_NE(query_at, std::string::npos);
    EXPECT_EQ(address.substr(0, query_at), "lumora://localhost/unreachable.html");
    const FormPairs expected = {{"reason", word}, {"target", target}, {"retry", "8"}};
    EXPECT_EQ(parse_form(address.substr(query_at + 1)), expected) << address;
  }
}

// The page the host shows must exist among the embedded assets, with the words a person
// reads for every reason the host can give.
TEST(UnreachablePage, ThePageIsEmbeddedAndNamesEveryReason) {
  const EmbeddedAsset* page = find_asset(web_assets(), kUnreachablePagePath);
  ASSERT_NE(page, nullptr);
  auto html = decompress(*page);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("Lumora can't reach the service"), std::string::npos);
  EXPECT_NE(html->find("Try again"), std::string::npos);
  EXPECT_EQ(html->find("__LUMORA"), std::string::npos) << "a placeholder the host does not fill";

  const EmbeddedAsset* script = find_asset(web_assets(), "/assets/unreachable.js");
  ASSERT_NE(script, nullptr);
  auto text = decompress(*script);
  ASSERT_TRUE(text);
  for (auto reason : {Unreachable::Refused, Unreachable::NameUnknown, Unreachable::Offline, Unreachable::TimedOut,
                      Unreachable::Interrupted, Unreachable::NotSecure})
    EXPECT_NE(text->find(std::string(reason_word(reason)) + ":"), std::string::npos) << reason_word(reason);
  EXPECT_EQ(text->find("__LUMORA__"), std::string::npos) << "the desktop bridge: the page calls no command";
}

// The local page is asked for in place of a service address that failed, and WebKit
// commits it under that address. Another load can replace it before it commits (the old
// document's script still runs, the boot page's fallback): that commit belongs to the other
// load, so nothing stays pending and no address is left to retry, and no reload follows.
TEST(UnreachablePage, OnlyTheCommitOfTheAddressAskedForIsTheLocalPage) {
  const std::string service = "https://localhost:8443/app?native=1";
  struct Case {
    const char* name;
    std::string committed;
    bool local;
  } cases[] = {
      {"the local page itself", service, true},
      {"a foreign page loaded in its place", "https://foreign.test/page", false},
      {"the boot page's fallback", "lumora://localhost/index.html", false},
      {"another service page", "https://localhost:8443/app?native=1&other=1", false},
      {"nothing to name", "", false},
  };
  for (const Case& c : cases) {
    LocalPageLoad load;
    load.ask(service);
    EXPECT_EQ(load.take_commit(c.committed), c.local) << c.name;
    EXPECT_FALSE(load.pending()) << c.name;
    EXPECT_EQ(load.target(), c.local ? service : "") << c.name << ": the address left to retry";
  }

  // Once the page shows, the next commit is whatever loaded: a retry that worked.
  LocalPageLoad load;
  load.ask(service);
  ASSERT_TRUE(load.take_commit(service));
  EXPECT_FALSE(load.take_commit(service));
  EXPECT_EQ(load.target(), "");
}

}  // namespace
}  // namespace lumora::host
