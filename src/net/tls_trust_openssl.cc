#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "net/tls_trust.h"

namespace lumora::net {

struct TlsTrust::State {
  std::vector<X509*> extra;

  ~State() {
    for (X509* cert : extra) X509_free(cert);
  }

  // The hashed certificate folder (SSL_CERT_DIR, else OpenSSL's default), whose
  // certificates are read only when a chain needs them, plus the extra certificates.
  static CURLcode add_to_store(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<State*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    const char* folder = std::getenv(X509_get_default_cert_dir_env());
    if (folder == nullptr || *folder == '\0') folder = X509_get_default_cert_dir();
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, folder, X509_FILETYPE_PEM) != 1)
      return CURLE_SSL_CACERT_BADFILE;
    for (X509* cert : self->extra) X509_STORE_add_cert(store, cert);
    ERR_clear_error();  // a certificate already in the store is not a failure
    return CURLE_OK;
  }
};

std::expected<std::unique_ptr<TlsTrust>, EngineError> TlsTrust::create(const std::string& extra_pem) {
  // Setting up the store ourselves needs libcurl's OpenSSL backend.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info->ssl_version || std::string_view(info->ssl_version).find("OpenSSL") == std::string_view::npos)
    return std::unexpected(EngineError::InitFailed);
  auto state = std::make_unique<State>();
  if (!extra_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(extra_pem.data(), static_cast<int>(extra_pem.size()));
    if (!bio) return std::unexpected(EngineError::InitFailed);
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) state->extra.push_back(cert);
    BIO_free(bio);
    ERR_clear_error();
    if (state->extra.empty()) return std::unexpected(EngineError::BadTrustCert);
  }
  return std::unique_ptr<TlsTrust>(new TlsTrust(std::move(state)));
}

TlsTrust::TlsTrust(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsTrust::~TlsTrust() = default;

bool TlsTrust::apply(CURL* easy) {
  // No CA bundle file: libcurl would parse the whole bundle for every new connection, which
  // costs more CPU than the TLS work of a 16 MiB chunk; the folder is looked up lazily.
  return curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr)) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &State::add_to_store) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(state_.get())) == CURLE_OK;
}

}  // namespace lumora::net
