#include "window/media_permission.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace lumora::host {
void PrintTo(MediaAnswer answer, std::ostream* out) {
  *out << (answer == MediaAnswer::Allow ? "Allow" : answer == MediaAnswer::Ask ? "Ask" : "Refuse");
}
}  // namespace lumora::host

namespace lumora::window {
namespace {

using host::MediaAnswer;

std::string service_page(std::string_view path = "/app") {
  std::string address = "https://" + std::string(config::kServiceHost);
  if (config::kServicePort != 443) address += ":" + std::to_string(config::kServicePort);
  return address + std::string(path);
}

struct Case {
  std::string document;
  bool loading, microphone, camera, user_initiated;
  MediaAnswer expected;
};

MediaAnswer answer(const Case& c) {
  return answer_media_request({c.document, c.loading, c.microphone, c.camera, c.user_initiated});
}

TEST(MediaPermission, OnlyAUserInitiatedCameraOrMicrophoneRequestOfTheServiceNeedsNoPrompt) {
  const std::string service = service_page();
  const std::string host(config::kServiceHost);
  const std::string port = std::to_string(config::kServicePort);
  const Case cases[] = {
      {service, false, false, true, true, MediaAnswer::Allow},
      {service, false, true, false, true, MediaAnswer::Allow},
      {service, false, true, true, true, MediaAnswer::Allow},
      {service, false, false, true, false, MediaAnswer::Ask},  // no user action
      {service, false, false, false, true, MediaAnswer::Ask},  // neither device
      {"lumora://localhost/index.html", false, false, true, true, MediaAnswer::Ask},  // the boot page
      {"http://" + host + ":" + port + "/app", false, false, true, true, MediaAnswer::Ask},
      {"https://sub." + host + ":" + port + "/app", false, false, true, true, MediaAnswer::Ask},
      {"https://" + host + ":" + std::to_string(config::kServicePort + 1) + "/app", false, false, true, true,
       MediaAnswer::Ask},
      {"https://foreign.test/app", false, true, true, true, MediaAnswer::Ask},
      {"not a url", false, false, true, true, MediaAnswer::Ask},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c), c.expected) << c.document;
}

// While a main-frame load is provisional the old document still runs script, and whether
// the web view already names the new address is WebKit's internal ordering. Neither the
// page leaving nor the page arriving can be answered for then, so nothing is granted and
// nobody is asked, whichever way the load goes.
TEST(MediaPermission, NothingIsGrantedOrAskedWhileTheMainFrameLoadsOrBeforeAnythingCommitted) {
  const std::string service = service_page();
  const Case cases[] = {
      {service, true, false, true, true, MediaAnswer::Refuse},  // the service page, leaving
      {service, true, true, true, true, MediaAnswer::Refuse},
      {service, true, true, false, false, MediaAnswer::Refuse},
      {"https://foreign.test/app", true, true, false, true, MediaAnswer::Refuse},  // a foreign page, leaving
      {"lumora://localhost/index.html", true, false, true, true, MediaAnswer::Refuse},
      {"", false, false, true, true, MediaAnswer::Refuse},  // nothing committed yet
      {"", true, true, true, true, MediaAnswer::Refuse},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c), c.expected) << c.document << " loading=" << c.loading;
}

}  // namespace
}  // namespace lumora::window
