// The service's media plays in the window as in a browser: an H.264/AAC clip in MP4 and a
// VP9/Opus clip in WebM, each from its address and through Media Source Extensions, reach
// "playing" with their time advancing. Protected playback is not offered, and the page can
// tell: the standard API is absent rather than failing later.

#include "tests/e2e/desktop_session.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

// Short, small clips made with Debian's ffmpeg, as the service would stream them.
::testing::AssertionResult make_clips(const fs::path& folder) {
  fs::create_directories(folder);
  const std::vector<std::string> source = {
      "ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1.5",
      "-f", "lavfi", "-i", "sine=frequency=440:duration=1.5"};
  const std::vector<std::string> h264_aac = {"-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p",
                                             "-g", "10", "-c:a", "aac", "-b:a", "64k"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> clips = {
      {"clip.mp4", {"-movflags", "+faststart"}},
      // Media Source Extensions take MP4 only in fragments.
      {"clip-fragmented.mp4", {"-movflags", "frag_keyframe+empty_moov+default_base_moof"}},
      {"clip.webm",
       {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "200k", "-g", "10", "-c:a",
        "libopus", "-ar", "48000"}},
  };
  for (const auto& [name, options] : clips) {
    std::vector<std::string> argv = source;
    if (name.ends_with(".mp4")) argv.insert(argv.end(), h264_aac.begin(), h264_aac.end());
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back((folder / name).string());
    std::string error;
    auto made = ChildProcess::start({.argv = argv, .env = {"PATH=/usr/bin:/bin"}, .stderr_file = folder / "ffmpeg.log"},
                                    &error);
    if (!made) return ::testing::AssertionFailure() << "cannot start ffmpeg: " << error;
    auto status = made->wait_for(patience(60s));
    if (!status || !status->exited || status->code != 0)
      return ::testing::AssertionFailure() << "ffmpeg could not make " << name << " (see " << folder / "ffmpeg.log"
                                           << ")";
  }
  return ::testing::AssertionSuccess();
}

TEST(MediaPlayback, TheServicePagePlaysMp4AndWebmClipsDirectlyAndThroughMediaSourceExtensions) {
  DesktopSession session({.scenario = "playback.js"});
  // The service serves its media from its data folder.
  ASSERT_TRUE(make_clips(session.artifacts() / "service-data" / "media"));
  ASSERT_TRUE(session.start());

  auto report = session.wait_for_report("playback of the clips", report_of_type("playback", "/app"), 120s);
  ASSERT_TRUE(report);
  for (const char* clip : {"mp4", "webm"}) {
    const Json& played = (*report)["clips"][clip];
    EXPECT_EQ(played["canPlayType"], "probably") << clip;
    EXPECT_EQ(played["sourceBufferType"], true) << clip;
    for (const char* way : {"file", "sourceBuffer"}) {
      const Json& seen = played[way];
      EXPECT_EQ(seen["playing"], true) << clip << " " << way << ": " << seen.dump();
      EXPECT_EQ(seen["advanced"], true) << clip << " " << way << ": " << seen.dump();
      EXPECT_EQ(seen["error"], nullptr) << clip << " " << way << ": " << seen.dump();
    }
  }
  // Debian's web view has no content decryption module: the page sees no API to ask for one.
  EXPECT_EQ((*report)["requestMediaKeySystemAccess"], "undefined");
  EXPECT_EQ((*report)["MediaKeys"], "undefined");
}

}  // namespace
}  // namespace lumora::e2e
