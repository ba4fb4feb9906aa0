#pragma once
// The local page shown in place of a service page that could not be loaded, and when the
// host tries the service again. Pure: the GTK side (unreachable_gtk.cc) reads WebKit's
// failure, shows the page and runs the timer and the network monitor.

#include <chrono>
#include <string>
#include <string_view>

namespace lumora::host {

// Why the service could not be reached, in the words the page shows.
enum class Unreachable {
  Refused,      // nothing listens: the service is down or restarting
  NameUnknown,  // the service's host name did not resolve
  Offline,      // no route to the service: the network is down
  TimedOut,     // the service did not answer in time
  Interrupted,  // the connection broke, or failed some other way
  NotSecure,    // TLS failed: the certificate or the handshake; never offered to go on
};

// The word the page reads from its "reason" parameter.
std::string_view reason_word(Unreachable reason);

// How long to wait before the next attempt after `failures` failed loads in a row
// (failures >= 1): a few seconds at first, doubling to a minute, so a service that comes
// back is found quickly and one that stays down costs one request a minute.
std::chrono::seconds retry_delay(int failures);

// The page's address: the local page with the reason, the address that failed and the
// seconds until the next attempt in its query.
std::string unreachable_page_address(Unreachable reason, std::string_view target, std::chrono::seconds retry);

// The local page's own load, from the moment it is asked for in place of a service address
// (the target, retried until some page loads) to its commit. Any main-frame commit that is
// not the page's ends the retrying.
class LocalPageLoad {
 public:
  // The page was asked for in place of `target`.
  void ask(std::string target) {
    target_ = std::move(target);
    pending_ = true;
  }

  // A main-frame commit of `address`: true when it is the local page's own, that is, while
  // the page is pending and `address` is the target it stands for. Any other commit leaves
  // nothing pending and no target to retry.
  bool take_commit(std::string_view address);

  bool pending() const { return pending_; }
  // The service address being retried; empty when none is.
  const std::string& target() const { return target_; }

 private:
  std::string target_;
  bool pending_ = false;  // asked for and not committed yet
};

// The path of the page among the embedded assets.
inline constexpr std::string_view kUnreachablePagePath = "/unreachable.html";

}  // namespace lumora::host
