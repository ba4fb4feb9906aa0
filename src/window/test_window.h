#pragma once
// A window for the logic tests: records every capture-exclusion request and answers as
// the test says.

#include <vector>

#include "host/services.h"

namespace lumora::window::testing {

struct RecordingWindow final : host::Window {
  bool accepts_capture_exclusion = true;
  std::vector<bool> exclusion_requests;

  std::string label() const override { return "main"; }
  std::optional<std::string> current_address() override { return std::nullopt; }
  bool request_close() override { return false; }
  bool minimize() override { return false; }
  std::optional<bool> is_maximized() override { return std::nullopt; }
  bool set_maximized(bool) override { return false; }
  bool start_drag() override { return false; }
  bool set_title(std::string_view) override { return false; }
  bool navigate(std::string_view) override { return false; }
  bool set_capture_excluded(bool excluded) override {
    exclusion_requests.push_back(excluded);
    return accepts_capture_exclusion;
  }
};

}  // namespace lumora::window::testing
