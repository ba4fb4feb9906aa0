#pragma once
// What each answer of the development service's update routes (words of
// tools/devservice/update_routes.h) becomes in the updater component: the check, then the
// download when there is one. One table for the Linux test, which runs the service in its
// own process, and the Windows one, which reaches it from Wine.

#include <string>
#include <vector>

namespace lumora::updater::testing {

struct AnswerCase {
  std::string words;
  std::string outcome;  // the check, then the download when there is one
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
  };
}

}  // namespace lumora::updater::testing
