#pragma once
// Stands in for the desktop's URL handler: keeps every address it is handed, in order, and
// answers as the test sets it.

#include <string>
#include <string_view>
#include <vector>

#include "host/services.h"

namespace lumora::host::test_support {

struct RecordingUrlOpener final : UrlOpener {
  bool accepts = true;
  std::vector<std::string> opened;
  bool open(std::string_view url) override {
    opened.emplace_back(url);
    return accepts;
  }
};

}  // namespace lumora::host::test_support
