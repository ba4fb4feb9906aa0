#include "host/unreachable.h"

#include <algorithm>

#include "config/config.h"
#include "url/form.h"

namespace lumora::host {

std::string_view reason_word(Unreachable reason) {
  switch (reason) {
    case Unreachable::Refused: return "refused";
    case Unreachable::NameUnknown: return "name";
    case Unreachable::Offline: return "offline";
    case Unreachable::TimedOut: return "timeout";
    case Unreachable::Interrupted: return "interrupted";
    case Unreachable::NotSecure: return "insecure";
  }
  return "interrupted";
}

std::chrono::seconds retry_delay(int failures) {
  constexpr int kFirst = 2, kLongest = 60;
  const int doublings = std::clamp(failures - 1, 0, 5);  // 2 << 5 is past the minute already
  return std::chrono::seconds(std::min(kFirst << doublings, kLongest));
}

std::string unreachable_page_address(Unreachable reason, std::string_view target, std::chrono::seconds retry) {
  const std::string query = serialize_form({{"reason", std::string(reason_word(reason))},
                                                 {"target", std::string(target)},
                                                 {"retry", std::to_string(retry.count())}});
  return std::string(config::kAssetScheme) + "://" + std::string(config::kAssetHost) +
         std::string(kUnreachablePagePath) + "?" + query;
}

bool LocalPageLoad::take_commit(std::string_view address) {
  // WebKit commits the page as error content standing for the address that failed, so
  // that is the address its commit carries. Another load that replaced it before it
  // committed (the old document's script still runs) is that load's own page: taken for
  // the local page, a foreign page's camera request would be judged as the local page's,
  // and the retry would reload a page that works.
  const bool ours = pending_ && address == target_;
  pending_ = false;
  if (!ours) target_.clear();
  return ours;
}

}  // namespace lumora::host
