// What both systems share of the listening socket's owner; closing it is the system's
// (callback_listener_posix.cc, callback_listener_windows.cc).
#include "auth/callback_listener.h"

#include <utility>

namespace lumora::auth {

CallbackListener::CallbackListener(CallbackListener&& other) noexcept
    : socket_(std::exchange(other.socket_, kNoSocket)), port_(other.port_) {}

CallbackListener& CallbackListener::operator=(CallbackListener&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = std::exchange(other.socket_, kNoSocket);
    port_ = other.port_;
  }
  return *this;
}

CallbackListener::~CallbackListener() { close(); }

}  // namespace lumora::auth
