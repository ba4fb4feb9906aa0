// The upload client as start-up builds it: the service tells desktop clients apart by their
// User-Agent, and the time-outs decide when a chunk on a slow line counts as lost.
#include "upload/setup.h"

#include <gtest/gtest.h>

namespace lumora::upload {
namespace {

TEST(UploadClient, SendsThisBuildsUserAgentAndWaitsThirtySecondsToConnectAndHalfAnHourPerRequest) {
  const net::ClientSettings client = upload_client_settings("trusted PEM");
  EXPECT_EQ(client.user_agent, "Lumora Desktop/1.0.250");
  EXPECT_EQ(client.connect_timeout.count(), 30'000);
  EXPECT_EQ(client.request_timeout.count(), 1'800'000);
  EXPECT_EQ(client.extra_trust_pem, "trusted PEM");
  EXPECT_EQ(upload_client_settings("").extra_trust_pem, "");
}

}  // namespace
}  // namespace lumora::upload
