#pragma once
// HTTPS listeners of the development service. Besides its own certificate a listener can
// present other certificates chosen by the name the client asks for (SNI), so that pages of
// "foreign" host names and sub-domains can be served on the service's own port.

#include <signal.h>

#include <map>
#include <memory>
#include <string>

#include <httplib.h>

#include "tools/devservice/service.h"

namespace lumora::devservice {

// Certificates by host name; each file holds the certificate chain and its private key.
using HostCertificates = std::map<std::string, std::string>;

// REQUIRES: every file exists. Returns nullptr (and says why on standard error) when a
// certificate or key cannot be used.
std::unique_ptr<httplib::SSLServer> make_tls_server(const std::string& cert_file, const std::string& key_file,
                                                    const HostCertificates& host_certificates);

// Lets `server` bind over the last run's TIME_WAIT connections but never share its port
// with another listener: SO_REUSEADDR alone. cpp-httplib's default, SO_REUSEPORT, would let
// two services bind one port and each answer half its connections.
void listen_exclusively(httplib::Server& server);

// Serves the bound `server` until one of the `stop` signals arrives (they must be blocked in
// every thread), then stops the service's waiters and the listener.
void serve_until_signal(const sigset_t& stop, Service& service, httplib::Server& server);

}  // namespace lumora::devservice
