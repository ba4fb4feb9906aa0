#pragma once
// What each answer of the development service's update routes (words of
// tools/devservice/update_routes.h) becomes in the updater component: the check, then the
// download when there is one. One table for the Linux test, which runs the service in its
// own process, and the Windows one, which reaches it from Wine.

#include <optional>
#include <string>
#include <vector>

namespace lumora::updater::testing {

struct AnswerCase {
  std::string words;
  std::string outcome;  // the check, then the download when there is one
  // Where Windows differs: its installer format carries no version of its own to compare.
  std::optional<std::string> windows_outcome = std::nullopt;
};

inline std::vector<AnswerCase> update_answer_cases() {
  return {
      {"none", "nothing newer"},
      {"204", "nothing newer"},
      {"404", "check failed"},
      {"503", "check failed"},
      {"not-json", "check failed"},
      {"newer,http-package", "check failed"},
      {"newer", "offers 2.1.0, the package"},
      {"newer,no-length", "offers 2.1.0, the package"},
      {"newer,tampered", "offers 2.1.0, not verified"},
      {"newer,other-key", "offers 2.1.0, not verified"},
      {"newer,tampered-comment", "offers 2.1.0, not verified"},
      {"newer,package-404", "offers 2.1.0, download failed"},
      // No way back: a signed release is refused unless it is this product's 2.1.0 for this
      // platform through and through.
      {"newer,older-release", "offers 2.1.0, not verified"},
      {"newer,same-release", "offers 2.1.0, not verified"},
      {"newer,other-platform", "offers 2.1.0, not verified"},
      {"newer,comment-version", "offers 2.1.0, not verified"},
      {"newer,other-product", "offers 2.1.0, not verified"},
      {"newer,package-version", "offers 2.1.0, not verified", "offers 2.1.0, other bytes"},
  };
}

}  // namespace lumora::updater::testing
