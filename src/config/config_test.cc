/*
 * Checks that the configuration constants agree with each other: the service origin contains the
 * host, and the user agent ends in the client version.
 */
#include "config/config.h"

#include <gtest/gtest.h>

namespace lumora::config {
namespace {

TEST(ConfigTest, ServiceOriginIsHttpsHostAndPort) {
  EXPECT_TRUE(kServiceOrigin.starts_with("https://"));
  EXPECT_NE(kServiceOrigin.find(kServiceHost), std::string_view::npos);
  EXPECT_GT(kServicePort, 0);
  EXPECT_EQ(kUserAgent, std::string("Lumora Desktop/") + std::string(kClientVersion));
  EXPECT_NE(kAppPathAndQuery.find(kBootPageVersion), std::string_view::npos);
}

}  // namespace
}  // namespace lumora::config
