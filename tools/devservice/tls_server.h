#pragma once
// HTTPS listeners of the development service. Besides its own certificate a listener can
// present other certificates chosen by the name the client asks for (SNI), so that pages of
// "foreign" host names and sub-domains can be served on the service's own port.

#include <map>
#include <memory>
#include <string>

#include <httplib.h>

namespace lumora::devservice {

// Certificates by host name; each file holds the certificate chain and its private key.
using HostCertificates = std::map<std::string, std::string>;

// REQUIRES: every file exists. Returns nullptr (and says why on standard error) when a
// certificate or key cannot be used.
std::unique_ptr<httplib::SSLServer> make_tls_server(const std::string& cert_file, const std::string& key_file,
                                                    const HostCertificates& host_certificates);

}  // namespace lumora::devservice
