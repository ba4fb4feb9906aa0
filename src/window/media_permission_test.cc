#include "window/media_permission.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace lumora::window {
namespace {

std::string service_page(std::string_view path = "/app") {
  std::string address = "https://" + std::string(config::kServiceHost);
  if (config::kServicePort != 443) address += ":" + std::to_string(config::kServicePort);
  return address + std::string(path);
}

TEST(MediaPermission, OnlyAUserInitiatedCameraOrMicrophoneRequestOfTheServiceNeedsNoPrompt) {
  const std::string service = service_page();
  EXPECT_TRUE(allowed_without_prompt({service, false, true, true}));
  EXPECT_TRUE(allowed_without_prompt({service, true, false, true}));
  EXPECT_TRUE(allowed_without_prompt({service, true, true, true}));

  struct Case {
    std::string address;
    bool microphone, camera, user_initiated;
  };
  const std::string host(config::kServiceHost);
  const Case asked[] = {
      {service, false, true, false},                                   // no user action
      {service, false, false, true},                                   // neither device
      {"lumora://localhost/index.html", false, true, true},            // the boot page
      {"http://" + host + ":" + std::to_string(config::kServicePort) + "/app", false, true, true},
      {"https://sub." + host + ":" + std::to_string(config::kServicePort) + "/app", false, true, true},
      {"https://" + host + ":" + std::to_string(config::kServicePort + 1) + "/app", false, true, true},
      {"https://foreign.test/app", true, true, true},
      {"not a url", false, true, true},
      {"", false, true, true},
  };
  for (const Case& c : asked)
    EXPECT_FALSE(allowed_without_prompt({c.address, c.microphone, c.camera, c.user_initiated})) << c.address;
}

}  // namespace
}  // namespace lumora::window
