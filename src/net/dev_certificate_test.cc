// The development certificate of this build folder: an end entity for the service host
// only, and the engine that trusts it accepts it for that host and for nothing it signs.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <future>
#include <sstream>

#include "net/http_engine.h"
#include "net/testing/tls_test_server.h"

namespace lumora::net {
namespace {

using Result = std::expected<Response, TransportError>;

// A file that cannot be opened gives an empty string. Parsing that yields a null pointer, which
// SetUp reports.
std::string read_text(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The BIO reads straight from the string without copying it, so the string must outlive the BIO,
// which is freed before returning. Text without a readable certificate gives a null result.
Cert parse_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

Key parse_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// Loads the certificate and key anew for each test, both as PEM text for the server and the engine
// and as parsed objects for inspection and signing.
class DevCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_pem_ = read_text(LUMORA_DEV_CERT_FILE);
    key_pem_ = read_text(LUMORA_DEV_KEY_FILE);
    cert_ = parse_cert(cert_pem_);
    key_ = parse_key(key_pem_);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use both
    // pointers without checking them.
    ASSERT_TRUE(cert_ && key_) << LUMORA_DEV_CERT_FILE;
  }

  // GET / through an engine that trusts the development certificate, as development builds do.
  Result fetch(const std::string& url) {
    ClientSettings settings;
    settings.user_agent = "Lumora Desktop/1.0.250";
    settings.extra_trust_pem = cert_pem_;
    // Each fetch starts its own engine, so no connection or TLS session from an earlier fetch can
    // stand in for a fresh certificate check.
    auto engine = HttpEngine::start(settings);
    EXPECT_TRUE(engine.has_value());
    std::promise<Result> promise;
    Request request;
    request.url = url;
    (*engine)->submit(std::move(request), new_cancel_flag(),
                      [&](Result result) { promise.set_value(std::move(result)); });
    // Blocks until the completion has run on the engine's thread. A failed request completes as
    // well, with an error in place of a response.
    return promise.get_future().get();
  }

  std::string cert_pem_, key_pem_;
  Cert cert_;
  Key key_;
};

TEST_F(DevCertificateTest, IsAServerEndEntityForTheServiceHostOnly) {
  X509* cert = cert_.get();
  const std::uint32_t flags = X509_get_extension_flags(cert);
  EXPECT_FALSE(flags & EXFLAG_CA) << "the development certificate must not be an authority";
  // Checked separately because the CA flag is also clear when the extension is absent altogether.
  EXPECT_TRUE(flags & EXFLAG_BCONS) << "basic constraints must be present (CA:FALSE)";
  // Equality rather than a bit test: an additional right such as signing certificates fails, and
  // so does a missing extension, for which OpenSSL returns all bits set. The extended usage below
  // works the same way.
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_purpose(cert, X509_PURPOSE_SSL_SERVER, 0), 1);
  // Looks further than the CA flag: OpenSSL also returns nonzero for some certificates without
  // basic constraints, such as self-signed version 1 ones.
  EXPECT_EQ(X509_check_ca(cert), 0) << "usable as an authority";

  // Returns a newly allocated list that has to be freed below, or null when the extension is
  // absent.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  std::vector<std::string> dns;
  int others = 0;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      // The length is passed explicitly because an ASN.1 string may contain a zero byte, and
      // stopping there would hide the rest of the name.
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                       static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    } else {
      ++others;
    }
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(dns, std::vector<std::string>{"localhost"});
  EXPECT_EQ(others, 0) << "no address or other name besides the service host";
}

TEST_F(DevCertificateTest, TheEngineAcceptsItForTheServiceHostAndNoOtherName) {
  testing::TlsTestServer server({cert_pem_, key_pem_});
  server.http().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  const std::string port = std::to_string(server.port());

  auto service = fetch("https://localhost:" + port + "/");
  // This success shows that the server, the port and the trust setting work, so the refusal below
  // comes down to the name.
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(service->body, "ok");
  // The same server and certificate reached under another name of this machine.
  EXPECT_EQ(fetch("https://127.0.0.1:" + port + "/").error(), TransportError::NoResponse);
}

TEST_F(DevCertificateTest, ACertificateItsKeySignsIsRefusedEvenForTheServiceHost) {
  // What anyone holding the key in the build folder could make: a certificate for both
  // loopback names, issued under the development certificate's name.
  testing::TlsTestServer server(testing::make_test_certificate(testing::CertificateIssuer{cert_.get(), key_.get()}));
  server.http().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  const std::string port = std::to_string(server.port());
  // The name matches here, so it cannot be the cause of the refusal. The issuer is trusted but is
  // no authority, so it cannot vouch for another certificate.
  EXPECT_EQ(fetch("https://localhost:" + port + "/").error(), TransportError::NoResponse);
  EXPECT_EQ(fetch("https://127.0.0.1:" + port + "/").error(), TransportError::NoResponse);
}

}  // namespace
}  // namespace lumora::net
