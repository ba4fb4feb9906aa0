#pragma once
// Whom the engine's TLS connections trust: the system's certificate store, plus the extra
// certificates of a development build. Peer and host verification are never turned off;
// only where the trusted roots come from differs with the TLS library libcurl was built on
// (OpenSSL on Linux, Schannel on Windows), so each has its own implementation.

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <string>

#include "net/http_engine.h"

namespace lumora::net {

class TlsTrust {
 public:
  // Fails with InitFailed when libcurl was built on another TLS library than this file
  // expects, and with BadTrustCert when `extra_pem` is set but holds no readable certificate.
  static std::expected<std::unique_ptr<TlsTrust>, EngineError> create(const std::string& extra_pem);
  ~TlsTrust();
  TlsTrust(const TlsTrust&) = delete;
  TlsTrust& operator=(const TlsTrust&) = delete;

  // Sets the trust options of one transfer; false when libcurl refused one of them.
  // REQUIRES: this object outlives every transfer and connection it was applied to.
  bool apply(CURL* easy);

  struct State;

 private:
  explicit TlsTrust(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lumora::net
