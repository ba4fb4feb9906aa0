// Schannel verifies against the Windows certificate store on its own. Extra certificates
// reach it only as a CA blob, and libcurl then verifies with a chain engine whose roots are
// that blob alone; so that a development build still trusts what the system trusts, the
// blob starts with the system's root store, exported once when the engine starts.
#include <windows.h>
#include <wincrypt.h>

#include <set>
#include <string_view>
#include <vector>

#include "net/tls_trust.h"

namespace lumora::net {
namespace {

// The DER certificate as one PEM block.
bool append_pem(const BYTE* der, DWORD size, std::string& out) {
  DWORD length = 0;
  const DWORD flags = CRYPT_STRING_BASE64HEADER;
  if (!CryptBinaryToStringA(der, size, flags, nullptr, &length)) return false;
  std::string pem(length, '\0');
  if (!CryptBinaryToStringA(der, size, flags, pem.data(), &length)) return false;
  pem.resize(length);
  out += pem;
  return true;
}

// Every certificate of the PEM text that Windows can read, each block decoded on its own.
std::vector<std::vector<BYTE>> readable_certificates(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::vector<BYTE>> certificates;
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string_view::npos) break;
    const std::string_view block = pem.substr(at, end + kEnd.size() - at);
    at = end + kEnd.size();
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                              der.data(), &size, nullptr, nullptr))
      continue;
    der.resize(size);
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
    if (cert == nullptr) continue;
    CertFreeCertificateContext(cert);
    certificates.push_back(std::move(der));
  }
  return certificates;
}

// The trusted roots of the user's and the machine's store, each once. Windows shows the
// machine's roots in the user's store as well; Wine does not, so both are read.
bool append_system_roots(std::string& out) {
  std::set<std::string> seen;
  for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, L"ROOT");
    if (store == nullptr) continue;  // a store that does not exist holds no roots
    bool ok = true;
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
         cert = CertEnumCertificatesInStore(store, cert)) {
      std::string der(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
      if (seen.insert(std::move(der)).second) ok = append_pem(cert->pbCertEncoded, cert->cbCertEncoded, out) && ok;
    }
    CertCloseStore(store, 0);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

struct TlsTrust::State {
  // Empty without extra certificates: Schannel then checks against the store itself.
  std::string blob;
};

std::expected<std::unique_ptr<TlsTrust>, EngineError> TlsTrust::create(const std::string& extra_pem) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info->ssl_version || std::string_view(info->ssl_version).find("Schannel") == std::string_view::npos)
    return std::unexpected(EngineError::InitFailed);
  auto state = std::make_unique<State>();
  if (!extra_pem.empty()) {
    const auto extra = readable_certificates(extra_pem);
    if (extra.empty()) return std::unexpected(EngineError::BadTrustCert);
    if (!append_system_roots(state->blob)) return std::unexpected(EngineError::InitFailed);
    for (const auto& der : extra)
      if (!append_pem(der.data(), static_cast<DWORD>(der.size()), state->blob))
        return std::unexpected(EngineError::InitFailed);
  }
  return std::unique_ptr<TlsTrust>(new TlsTrust(std::move(state)));
}

TlsTrust::TlsTrust(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsTrust::~TlsTrust() = default;

bool TlsTrust::apply(CURL* easy) {
  // No CAPATH: Schannel has no certificate folder, and libcurl refuses the option.
  bool ok = curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr)) == CURLE_OK;
  // Revocation as browsers check it: a certificate known to be revoked still fails, but a
  // network that keeps the revocation servers out (a proxy, a captive portal) does not
  // fail every request.
  ok = ok && curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT)) == CURLE_OK;
  if (ok && !state_->blob.empty()) {
    // Not copied per transfer: the engine keeps this object until its last connection ends.
    curl_blob blob{state_->blob.data(), state_->blob.size(), CURL_BLOB_NOCOPY};
    ok = curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
  }
  return ok;
}

}  // namespace lumora::net
