/*
 * Checks that the compiled-in tables and strings agree with each other: command names across
 * permission sets, grants by window label and caller, and versions repeated inside longer
 * literals.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <set>

namespace lumora::config {
namespace {

TEST(ConfigTest, PermissionSetsCoverTheTwentySixCommandsOnce) {
  // The set drops duplicates while `total` counts them, so both reaching 26 (6+1+3+1+1+8+6) proves
  // that no command is listed twice.
  std::set<std::string_view> seen;
  std::size_t total = 0;
  for (const auto& set : kPermissionSets) {
    total += set.commands.size();
    seen.insert(set.commands.begin(), set.commands.end());
  }
  EXPECT_EQ(total, 26u);
  EXPECT_EQ(seen.size(), 26u);
  EXPECT_TRUE(is_application_command("cache_stats"));
  EXPECT_FALSE(is_application_command("Cache_stats"));
  EXPECT_FALSE(is_application_command("listen"));
}

TEST(ConfigTest, GrantsAreForTheMainWindowOnly) {
  // ASSERT rather than EXPECT, because the next line dereferences the result.
  ASSERT_NE(grant_for("main", Caller::ServicePage), nullptr);
  EXPECT_EQ(grant_for("main", Caller::ServicePage)->host_operations, HostOperations::EventSubscription);
  EXPECT_EQ(grant_for("main", Caller::LocalPage)->host_operations, HostOperations::LocalDefaults);
  EXPECT_EQ(grant_for("main", Caller::Other), nullptr);
  EXPECT_EQ(grant_for("other", Caller::LocalPage), nullptr);
  EXPECT_EQ(grant_for("Main", Caller::ServicePage), nullptr);
}

TEST(ConfigTest, ServiceOriginIsHttpsHostAndPort) {
  EXPECT_TRUE(kServiceOrigin.starts_with("https://"));
  EXPECT_NE(kServiceOrigin.find(kServiceHost), std::string_view::npos);
  EXPECT_GT(kServicePort, 0);
  // The version is written out separately in both literals, so changing only one of them fails
  // here.
  EXPECT_EQ(kUserAgent, std::string("Lumora Desktop/") + std::string(kClientVersion));
  EXPECT_NE(kAppPathAndQuery.find(kBootPageVersion), std::string_view::npos);
}

}  // namespace
}  // namespace lumora::config
