/*
 * Builds HTTPS servers that pick a certificate by the host name in the client's handshake, and
 * runs a server until a stop signal. make_tls_server puts the extra certificates into one
 * process-wide map, which choose_by_name reads during handshakes under the same mutex. The caller
 * binds the port in between: listen_exclusively has to come before the bind, serve_until_signal
 * after it.
 */
#include "tools/devservice/tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <iostream>
#include <mutex>
#include <thread>

namespace lumora::devservice {
namespace {

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;

// Contexts for other host names live as long as the process: listeners share them and the
// library keeps no handle to free them with.
std::map<std::string, Context>& named_contexts() {
  static std::map<std::string, Context> contexts;
  return contexts;
}
std::mutex named_contexts_mutex;

bool load_pair(SSL_CTX* context, const std::string& cert_file, const std::string& key_file) {
  if (SSL_CTX_use_certificate_chain_file(context, cert_file.c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(context, key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
      SSL_CTX_check_private_key(context) == 1)
    return true;
  char reason[256];
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  std::cerr << "lumora-devservice: cannot use certificate " << cert_file << " with key " << key_file << ": "
            << reason << "\n";
  return false;
}

int choose_by_name(SSL* connection, int*, void*) {
  const char* name = SSL_get_servername(connection, TLSEXT_NAMETYPE_host_name);
  // A client that sends no name, or one the map lacks, still gets SSL_TLSEXT_ERR_OK, so the
  // handshake goes on with the listener's own certificate.
  if (name == nullptr) return SSL_TLSEXT_ERR_OK;
  std::lock_guard lock(named_contexts_mutex);
  auto found = named_contexts().find(name);
  if (found != named_contexts().end()) SSL_set_SSL_CTX(connection, found->second.get());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::unique_ptr<httplib::SSLServer> make_tls_server(const std::string& cert_file, const std::string& key_file,
                                                    const HostCertificates& host_certificates) {
  {
    std::lock_guard lock(named_contexts_mutex);
    for (const auto& [name, file] : host_certificates) {
      // The first listener to bring a name decides its certificate; a later one with another file
      // for that name changes nothing.
      if (named_contexts().contains(name)) continue;
      Context context(SSL_CTX_new(TLS_server_method()));
      // One file serves as both chain and key here, hence the same argument twice.
      if (!context || !load_pair(context.get(), file, file)) return nullptr;
      named_contexts().emplace(name, std::move(context));
    }
  }
  auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& context) {
    SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
    if (!load_pair(&context, cert_file, key_file)) return false;
    if (!host_certificates.empty()) SSL_CTX_set_tlsext_servername_callback(&context, choose_by_name);
    return true;
  });
  if (!server->is_valid()) return nullptr;
  return server;
}

void listen_exclusively(httplib::Server& server) {
  server.set_socket_options([](int socket) {
    int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
}

void serve_until_signal(const sigset_t& stop, Service& service, httplib::Server& server) {
  std::thread listener([&server] { server.listen_after_bind(); });
  int received = 0;
  sigwait(&stop, &received);
  // Waiters are released before the listener stops, so that handlers pausing in the service can
  // return and the join can finish.
  service.stop();
  server.stop();
  listener.join();
}

}  // namespace lumora::devservice
