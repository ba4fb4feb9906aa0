// The request loop's attempts against the development service: each attempt is one request
// on the wire, so the loop's back-off and attempt count are the only retries a chunk sees.
#include <gtest/gtest.h>

#include "upload/testing/service_fixture.h"

namespace lumora::upload {
namespace {

using namespace std::chrono_literals;
using testing::ServiceFixture;
using testing::write_test_file;

// Every chunk request is cut off without an answer once the service has read its body.
// The first one goes out on the connection the status probe left open, where the engine
// used to send it again at once on a fresh connection: six requests, the first two
// milliseconds apart. Now five reach the service, spaced by the back-off, and the upload
// fails as a lost connection.
TEST(UploadAttempts, AChunkThatNeverGetsAnAnswerReachesTheServiceFiveTimesWithTheBackOffBetween) {
  UploadManagerOptions options;
  // The product's unit is a second; a quarter keeps the test short and the spacing plain.
  options.protocol.backoff_unit = 250ms;
  ServiceFixture fixture(options);
  fixture.add_fault(R"({"api":"upload_chunk","reset":true,"always":true})");
  const auto id = fixture.enqueue(write_test_file(fixture.scratch() / "photo", 1000, 7));
  const auto end = fixture.events().wait_for_end(id);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->name, "desktop://upload-failed");
  EXPECT_EQ(end->payload["code"], "network_error") << end->payload.dump();

  EXPECT_EQ(fixture.requests("upload_status"), 1u);
  const auto arrivals = fixture.request_times("upload_chunk");
  ASSERT_EQ(arrivals.size(), 5u);
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    // The engine cannot send the next attempt before the loop's wait is over; only a lower
    // bound, so a loaded machine cannot fail it.
    const auto wait = options.protocol.backoff_unit * (1 << (i - 1));
    EXPECT_GE(arrivals[i] - arrivals[i - 1], wait) << "between request " << i << " and " << i + 1;
  }
}

}  // namespace
}  // namespace lumora::upload
