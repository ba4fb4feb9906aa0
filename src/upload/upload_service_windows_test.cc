// Uploads from the Windows build under Wine to the Linux development service on loopback,
// over real TLS through Schannel: the protocol's table of cases (the same one the Linux
// build runs against the service in its own process), integrity through dropped and reset
// connections, and a resume after the connection kept failing.
#include <gtest/gtest.h>

#include "upload/testing/protocol_fault_cases.h"
#include "upload/testing/remote_service_fixture.h"

namespace lumora::upload {
namespace {

using namespace std::chrono_literals;
using testing::RemoteServiceFixture;
using testing::write_test_file;
constexpr std::uint64_t MiB = 1048576;

UploadManagerOptions fast_retries() {
  UploadManagerOptions options;
  options.protocol.backoff_unit = 2ms;
  return options;
}

class ProtocolFaults : public ::testing::TestWithParam<testing::FaultCase> {};

TEST_P(ProtocolFaults, EndAsTheServiceAnswers) {
  RemoteServiceFixture fixture(fast_retries());
  testing::expect_end_as_the_service_answers(GetParam(), fixture);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProtocolFaults, ::testing::ValuesIn(testing::protocol_fault_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Three chunks; one chunk answer is cut off after its headers, two requests are closed
// without a byte of answer. Each chunk's retries see it through.
TEST(UploadOverTls, ArrivesByteIdenticalThroughDroppedAndResetConnections) {
  RemoteServiceFixture fixture(fast_retries());
  fixture.add_fault(R"({"api":"upload_chunk","drop":true,"count":1})");
  fixture.add_fault(R"({"api":"upload_chunk","reset":true,"count":2,"skip":1})");
  const auto path = write_test_file(fixture.scratch() / "photo", 2 * 16 * MiB + 5, 3);
  const auto id = fixture.enqueue(path);
  const auto end = fixture.events().wait_for_end(id);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->name, "desktop://upload-complete") << end->payload.dump();
  EXPECT_EQ(fixture.stored_hash(end->payload["fileId"].get<std::string>()), testing::sha256_of_file(path));
  EXPECT_EQ(fixture.requests("upload_chunk"), 3u + 3u);
}

// Chunk 0 arrives; then every chunk request is closed unanswered until each has had its
// five attempts, and the upload fails as a lost connection with its progress saved. Resumed
// once the service answers again, it sends only the chunks the service lacks.
TEST(UploadOverTls, ResumesAfterTheConnectionKeptFailing) {
  RemoteServiceFixture fixture(fast_retries());
  fixture.add_fault(R"({"api":"upload_chunk","reset":true,"always":true,"skip":1})");
  const auto path = write_test_file(fixture.scratch() / "video", 2 * 16 * MiB + 3, 9);
  const auto id = fixture.enqueue(path);
  const auto failed = fixture.events().wait_for_end(id);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->name, "desktop://upload-failed") << failed->payload.dump();
  EXPECT_EQ(failed->payload["code"], "network_error");
  const auto saved = fixture.manager().queue().load("ns")->at(0);
  EXPECT_EQ(saved.state, QueueItemState::Failed);
  EXPECT_EQ(saved.completed, (std::set<std::uint64_t>{0}));

  fixture.clear_service();
  const auto before = fixture.events().events().size();
  const auto resumed = fixture.manager().resume_uploads(testing::kRemoteNativeKey, "ns", std::nullopt);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(*resumed, std::vector<std::string>{id});
  std::optional<testing::RecordedEvent> end;
  for (int i = 0; i < 1200 && !end; ++i) {
    const auto events = fixture.events().events();
    for (auto k = before; k < events.size(); ++k)
      if (events[k].name == "desktop://upload-complete" || events[k].name == "desktop://upload-failed")
        end = events[k];
    if (!end) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(end);
  ASSERT_EQ(end->name, "desktop://upload-complete") << end->payload.dump();
  EXPECT_EQ(fixture.stored_hash(end->payload["fileId"].get<std::string>()), testing::sha256_of_file(path));
  EXPECT_EQ(fixture.requests("upload_status"), 1u);
  EXPECT_EQ(fixture.requests("upload_chunk"), 2u);
  EXPECT_TRUE(fixture.manager().queue().load("ns")->empty());
}

}  // namespace
}  // namespace lumora::upload
