// lumora-devservice: the Lumora service's side of every exchange, on loopback, for running
// and testing the desktop client. See --help.

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <iostream>
#include <memory>
#include <thread>

#include "config/build_settings.h"
#include "tools/devservice/service.h"
#include "tools/devservice/tls_server.h"
#include "tools/devservice/update_routes.h"
#include "tools/devservice/auth_routes.h"
#include "tools/devservice/upload_routes.h"

namespace {

using lumora::Json;
using lumora::devservice::Service;
using lumora::devservice::ServiceOptions;

constexpr std::string_view kUsage = R"(usage: lumora-devservice [options]

Serves the Lumora service (/app, the service API, the test routes) over HTTPS on loopback.

  --port N              https port of the service origin (default: the build's service port)
  --cert FILE           certificate (default: the build folder's development certificate)
  --key FILE            its private key (default: the build folder's development key)
  --other-port N        also serve https on this port with the same certificate
  --http-port N         also serve plain http on this port
  --host-cert NAME=FILE on every https port, answer clients that ask for host NAME with
                        the certificate and key in FILE (repeatable); lets pages of other
                        host names be served on the service's own port
  --foreign-host NAME   the host name scenarios use as a foreign origin (default:
                        foreign.test); tests make it resolve to loopback
  --scenario FILE       end-to-end scenario script, injected into /app and /test/page
  --param NAME=VALUE    a parameter the scenario reads from GET /test/params (repeatable);
                        update=WORDS chooses what the update manifest offers, e.g.
                        update=newer,slow (see tools/devservice/update_routes.h)
  --report-file FILE    append report lines there instead of standard output
  --data DIR            folder for the files the service stores (created if missing)
  --web DIR             folder of the web pages (default: the source tree's)
  --release-folder DIR  offer the release scripts/release wrote into DIR as the update
                        (v2.json, the package and its signature) instead of the stand-ins
  --help                this text

Stops cleanly on SIGTERM or SIGINT.
)";

// One address to serve. The scheme decides between a TLS and a plain server, and the origin is
// what the service is told when it is installed on that server.
struct Listener {
  std::string origin;
  std::string scheme;
  int port = 0;
};

// A value of 0 in other_port or http_port means that listener is not wanted. It cannot come from
// the command line, because port_number refuses 0.
struct Arguments {
  ServiceOptions service;
  int port = lumora::config::kServicePort;
  int other_port = 0, http_port = 0;
  std::string cert = LUMORA_DEVSERVICE_CERT, key = LUMORA_DEVSERVICE_KEY;
  lumora::devservice::HostCertificates host_certificates;
  std::string foreign_host = "foreign.test";
  std::string release_folder;
};

// Exits with status 2, apart from the 1 that main returns when starting up fails. Being noreturn,
// it lets callers go on as if the value were good.
[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "lumora-devservice: " << message << "\n\n" << kUsage;
  std::exit(2);
}

// from_chars stops at the first character that does not fit, so the end is compared as well: "80x"
// parses as 80 but is refused. "-1" parses too and falls to the range check, while an empty text
// gives an error.
int port_number(std::string_view text, std::string_view option) {
  int port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
    usage_error(std::string(option) + " needs a port number, got '" + std::string(text) + "'");
  return port;
}

// Starts from the build's defaults and overwrites them from left to right, so the last use of a
// single-valued option wins. Every option except --help takes the next argument as its value, even
// one that starts with dashes.
Arguments parse_arguments(int argc, char** argv) {
  Arguments args;
  args.service.web_folder = LUMORA_DEVSERVICE_WEB_DIR;
  args.service.data_folder = LUMORA_DEVSERVICE_DATA_DIR;
  args.service.service_origin = std::string(lumora::config::kServiceOrigin);
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    if (option == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    // This comes before the option's name is looked at, so an unknown word at the end of the line
    // lands here too; hence the wording that covers both cases.
    if (i + 1 >= argc) usage_error("unknown option or missing value: " + std::string(option));
    std::string value = argv[++i];
    if (option == "--port") args.port = port_number(value, option);
    else if (option == "--cert") args.cert = value;
    else if (option == "--key") args.key = value;
    else if (option == "--other-port") args.other_port = port_number(value, option);
    else if (option == "--http-port") args.http_port = port_number(value, option);
    else if (option == "--foreign-host") args.foreign_host = value;
    else if (option == "--scenario") args.service.scenario = value;
    else if (option == "--report-file") args.service.report_file = value;
    else if (option == "--data") args.service.data_folder = value;
    else if (option == "--web") args.service.web_folder = value;
    else if (option == "--release-folder") args.release_folder = value;
    else if (option == "--host-cert") {
      auto equals = value.find('=');
      if (equals == std::string::npos || equals == 0) usage_error("--host-cert needs NAME=FILE");
      args.host_certificates[value.substr(0, equals)] = value.substr(equals + 1);
    } else if (option == "--param") {
      // Splits at the first equals sign, so "a=b=c" sets a to "b=c". An empty name is refused, an
      // empty value is accepted, and a repeated name keeps its last value.
      auto equals = value.find('=');
      if (equals == std::string::npos || equals == 0) usage_error("--param needs NAME=VALUE");
      args.service.params[value.substr(0, equals)] = value.substr(equals + 1);
    } else {
      usage_error("unknown option " + std::string(option));
    }
  }
  // Addresses the service hands out (the update package's) name the port it serves on.
  if (args.port != lumora::config::kServicePort)
    args.service.service_origin = "https://" + std::string(lumora::config::kServiceHost) + ":" + std::to_string(args.port);
  return args;
}

// The main https listener comes first and is always present; the other two are added only when
// their port is set.
std::vector<Listener> listeners_for(const Arguments& args) {
  std::string host(lumora::config::kServiceHost);
  auto origin = [](std::string scheme, const std::string& name, int port) {
    return scheme + "://" + name + ":" + std::to_string(port);
  };
  std::vector<Listener> listeners;
  listeners.push_back({origin("https", host, args.port), "https", args.port});
  if (args.other_port) listeners.push_back({origin("https", host, args.other_port), "https", args.other_port});
  if (args.http_port) listeners.push_back({origin("http", host, args.http_port), "http", args.http_port});
  return listeners;
}

// Where the scenario finds each listener (and the sub-domain of the service host).
Json origins_for(const Arguments& args) {
  std::string host(lumora::config::kServiceHost);
  Json origins = Json::object();
  origins["service"] = "https://" + host + ":" + std::to_string(args.port);
  origins["sub_domain"] = "https://sub." + host + ":" + std::to_string(args.port);
  if (args.other_port) origins["other_port"] = "https://" + host + ":" + std::to_string(args.other_port);
  if (args.http_port) origins["http"] = "http://" + host + ":" + std::to_string(args.http_port);
  // The foreign host shares the main port, so it differs from the service's origin by its name
  // alone.
  origins["foreign"] = "https://" + args.foreign_host + ":" + std::to_string(args.port);
  return origins;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args = parse_arguments(argc, argv);
  // Set before the Service is built from args.service. An "origins" given with --param is kept in
  // place of the computed one.
  if (!args.service.params.contains("origins")) args.service.params["origins"] = origins_for(args);

  std::error_code error;
  // A folder that already exists is not an error here. The error_code form reports a failure
  // without throwing, so it can be printed with the path.
  std::filesystem::create_directories(args.service.data_folder, error);
  if (error) {
    std::cerr << "lumora-devservice: cannot create the data folder " << args.service.data_folder << ": "
              << error.message() << "\n";
    return 1;
  }

  // Every thread inherits this mask, so the signals reach only the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // This has to come before any thread is started. A thread created earlier would keep the signals
  // unblocked, and the default action of SIGTERM or SIGINT would then end the process without the
  // orderly stop below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Clients may close a connection while an answer is being written. By default the signal raised
  // then would end the process; ignored, the write just returns an error.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Service> service;
  try {
    service = std::make_unique<Service>(args.service);
  } catch (const std::exception& failure) {
    std::cerr << "lumora-devservice: " << failure.what() << "\n";
    return 1;
  }
  lumora::devservice::register_app_routes(*service);
  lumora::devservice::register_test_routes(*service);
  lumora::devservice::register_upload_routes(*service);
  lumora::devservice::register_update_routes(
      *service, {LUMORA_DEVSERVICE_STAND_IN_RELEASES, LUMORA_DEVSERVICE_MINISIGN, LUMORA_DEVSERVICE_UPDATE_KEY,
                 LUMORA_DEVSERVICE_OTHER_UPDATE_KEY, args.release_folder});
  lumora::devservice::register_auth_routes(*service);

  std::vector<std::unique_ptr<httplib::Server>> servers;
  for (const auto& listener : listeners_for(args)) {
    bool bound_any = false;
    for (const char* address : {"127.0.0.1", "::1"}) {
      std::unique_ptr<httplib::Server> server;
      if (listener.scheme == "https") {
        server = lumora::devservice::make_tls_server(args.cert, args.key, args.host_certificates);
        if (!server) {
          std::cerr << "lumora-devservice: no usable certificate (the CMake configure step makes the "
                       "development pair)\n";
          return 1;
        }
      } else {
        server = std::make_unique<httplib::Server>();
      }
      // Has to precede bind_to_port, which creates the listening socket and applies the server's
      // socket settings to it.
      lumora::devservice::listen_exclusively(*server);
      service->install(*server, listener.origin);
      // Binding is kept apart from listening so that a port in use is found here, on the main
      // thread, while the program can still return an error status.
      if (server->bind_to_port(address, listener.port)) {
        bound_any = true;
        servers.push_back(std::move(server));
      } else if (std::string_view(address) == "127.0.0.1") {
        std::cerr << "lumora-devservice: cannot listen on 127.0.0.1:" << listener.port
                  << " (is another service using the port?)\n";
        return 1;
      }
    }
    if (bound_any) service->log("listening on " + listener.origin);
  }

  std::vector<std::thread> threads;
  // listen_after_bind blocks, so each server needs its own thread. The lambdas refer to the
  // elements of servers, so that vector must not grow or shrink from here until the threads are
  // joined.
  for (auto& server : servers) threads.emplace_back([&server] { server->listen_after_bind(); });
  service->log("ready; data folder " + args.service.data_folder.string());

  int received = 0;
  // The main thread waits here for the whole run. Which of the two signals came makes no
  // difference, so received is not looked at.
  sigwait(&stop_signals, &received);
  service->log("stopping");
  service->stop();
  // Stopping a server makes its listen_after_bind return, which lets its thread end. The joins
  // must come after this, or they would wait forever, and before the vectors are destroyed,
  // because destroying a thread that is still joinable terminates the process.
  for (auto& server : servers) server->stop();
  for (auto& thread : threads) thread.join();
  return 0;
}
