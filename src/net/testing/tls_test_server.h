#pragma once
// An HTTPS server on loopback for tests: a fresh self-signed certificate for "localhost"
// and 127.0.0.1, and a cpp-httplib server that tests fill with their own routes.

#include <httplib.h>
#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace lumora::net::testing {

// A certificate and its key, both PEM.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// Who signs a certificate that is not self-signed.
struct CertificateIssuer {
  X509* cert;
  EVP_PKEY* key;
};

// A certificate for "localhost" and 127.0.0.1 with a fresh P-256 key. Without an issuer it
// signs itself as an authority of its own (CA:TRUE), so a client can trust exactly it;
// with one, it is an end entity under the issuer's name, signed with the issuer's key.
TestCertificate make_test_certificate(std::optional<CertificateIssuer> issuer = std::nullopt);

class TlsTestServer {
 public:
  TlsTestServer();
  explicit TlsTestServer(const TestCertificate& certificate);
  ~TlsTestServer();

  httplib::Server& http() { return *server_; }
  // Binds a free port on 127.0.0.1 (or `port` when not 0) and serves on a thread.
  // REQUIRES: routes registered before.
  void start(int port = 0);
  void stop();
  int port() const { return port_; }
  std::string origin() const { return "https://localhost:" + std::to_string(port_); }
  const std::string& cert_pem() const { return certificate_.cert_pem; }

 private:
  TestCertificate certificate_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace lumora::net::testing
