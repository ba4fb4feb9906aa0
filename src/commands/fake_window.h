/*
 * Stands in for a host window: a test sets address, maximized and fail, hands the window to the
 * code under test, then reads the counters and navigations. Setting fail makes most operations
 * report failure and leave no trace, though the label and the address are still answered.
 */
#pragma once
// A window for tests of the logic above the host: records what commands asked of it.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "host/services.h"

namespace lumora::commands::testing {

struct FakeWindow final : host::Window {
  std::optional<std::string> address = "lumora://localhost/index.html";
  bool maximized = false;
  bool fail = false;
  // Atomic so that reads from several threads are counted; address itself is a plain field and
  // must be set before they start.
  std::atomic<int> address_reads{0};
  int close_requests = 0, minimizes = 0;

  std::string label() const override { return "main"; }
  std::optional<std::string> current_address() override {
    ++address_reads;
    return address;
  }
  // With fail set the short circuit skips the increment, so the counter holds successful requests;
  // otherwise the new count is nonzero and converts to true.
  bool request_close() override { return !fail && ++close_requests; }
  bool minimize() override { return !fail && ++minimizes; }
  std::optional<bool> is_maximized() override {
    if (fail) return std::nullopt;
    return maximized;
  }
  bool set_maximized(bool value) override {
    if (fail) return false;
    maximized = value;
    return true;
  }
  bool start_drag() override { return !fail; }
  bool set_title(std::string_view) override { return !fail; }
  bool set_capture_excluded(bool) override { return false; }
  bool navigate(std::string_view url) override {
    if (fail) return false;
    navigations.emplace_back(url);
    return true;
  }
  std::vector<std::string> navigations;
};

}  // namespace lumora::commands::testing
