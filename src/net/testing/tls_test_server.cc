/*
 * Builds throwaway localhost certificates with OpenSSL and runs a cpp-httplib HTTPS server that
 * presents one. Certificates travel as PEM text: make_test_certificate serializes the objects it
 * made, and the TlsTestServer constructor parses them back for the server. Routes go in between
 * construction and start, which binds the port and hands the accept loop to a thread that stop
 * joins.
 */
#include "net/testing/tls_test_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace lumora::net::testing {
namespace {

std::string to_pem(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  // The BIO owns the bytes data points at, so they are copied before it is freed.
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

X509* read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* read_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

}  // namespace

TestCertificate make_test_certificate(std::optional<CertificateIssuer> issuer) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), issuer ? 2 : 1);
  // Valid from an hour ago, so a clock slightly behind still accepts it, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509* signer_cert = issuer ? issuer->cert : cert;
  EVP_PKEY* signer_key = issuer ? issuer->key : key;
  // The subject must be set by now: when self-signed, signer_cert is cert itself and the name is
  // copied from there.
  X509_set_issuer_name(cert, X509_get_subject_name(signer_cert));
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, signer_cert, cert, nullptr, nullptr, 0);
  std::vector<std::pair<int, const char*>> extensions = {{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}};
  if (issuer) {
    extensions.insert(extensions.end(), {{NID_basic_constraints, "critical,CA:FALSE"},
                                         {NID_authority_key_identifier, "keyid:always"}});
  } else {
    extensions.push_back({NID_basic_constraints, "critical,CA:TRUE"});
  }
  for (auto [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  X509_sign(cert, signer_key, EVP_sha256());
  TestCertificate out;
  out.cert_pem = to_pem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, cert);
  out.key_pem = to_pem(
      [](BIO* b, void* o) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TlsTestServer::TlsTestServer() : TlsTestServer(make_test_certificate()) {}

TlsTestServer::TlsTestServer(const TestCertificate& certificate) : certificate_(certificate) {
  X509* cert = read_cert(certificate_.cert_pem);
  EVP_PKEY* key = read_key(certificate_.key_pem);
  server_ = std::make_unique<httplib::SSLServer>(cert, key);
  // The server's TLS context holds its own references, so these can go.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!server_->is_valid()) throw std::runtime_error("test TLS server could not be set up");
}

TlsTestServer::~TlsTestServer() { stop(); }

void TlsTestServer::start(int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    if (!server_->bind_to_port("127.0.0.1", port)) throw std::runtime_error("port busy");
    port_ = port;
  }
  if (port_ <= 0) throw std::runtime_error("test TLS server could not bind");
  // The port is already bound, so port() and origin() hold before the thread runs. Waiting for
  // is_running keeps a following stop() from coming before the loop it has to end.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

// Does nothing before start or on a second call, as a joined thread is no longer joinable; the
// destructor relies on that.
void TlsTestServer::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

}  // namespace lumora::net::testing
