#pragma once
// The development service: one set of routes served on every listener (the service origin,
// and on request another https port, a plain http port and a "foreign" https host), with
// the test machinery every route shares: request counters, fault switches (faults.h), the
// report stream that end-to-end scenarios write to, and named signals tests wait on.
//
// Feature routes register themselves from main() before the listeners start:
//   register_app_routes      /app, its assets, the scenario test pages   (app_routes.cc)
//   register_test_routes     /test/...                                   (test_routes.cc)
//   register_upload_routes   "/?api=upload_status", "/?api=upload_chunk" (upload_routes.cc)
//   register_auth_routes     browser sign-in: capability, sign-in page, exchange, adoption
//                                                                        (auth_routes.cc)

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "core/json.h"
#include "tools/devservice/faults.h"

namespace lumora::devservice {

struct ServiceOptions {
  std::filesystem::path web_folder;                // app.html, app.js, test/...
  std::filesystem::path data_folder;               // files the service stores; created at start
  std::optional<std::filesystem::path> scenario;   // injected into /app and the test pages
  Json params = Json::object();                    // GET /test/params, for the scenario
  std::optional<std::filesystem::path> report_file;  // JSON lines; standard output when absent
  std::string service_origin;                      // e.g. "https://localhost:8443"
};

class Service {
 public:
  using Handler = httplib::Server::Handler;
  // Reads the request body itself, as it arrives, instead of finding it whole in memory.
  using StreamingHandler = httplib::Server::HandlerWithContentReader;

  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Routes on every listener. `path` is an httplib pattern (a regular expression of the path).
  // REQUIRES: called before the first install().
  void get(std::string path, Handler handler);
  void post(std::string path, Handler handler);
  void put(std::string path, Handler handler);
  void del(std::string path, Handler handler);

  // The service's API lives on "/" and is chosen by the query parameter "api" (e.g.
  // POST "/?api=upload_chunk"). An unknown api name answers 404 with a JSON error.
  // REQUIRES: called before the first install().
  void api(std::string method, std::string name, Handler handler);
  // A POST api that takes its body as a stream (large uploads go to disk, not to memory).
  // REQUIRES: called before the first install().
  void streaming_api(std::string name, StreamingHandler handler);

  // A page on "/" chosen by a query parameter that is present (e.g. GET
  // "/?native_browser_auth=1&..."), for requests without "api".
  // REQUIRES: called before the first install().
  void root_page(std::string parameter, Handler handler);

  // Attaches every route, the counters and the fault switches to one listener.
  // `origin` names the listener in logs and reports ("https://localhost:8444").
  void install(httplib::Server& server, std::string origin);

  const ServiceOptions& options() const { return options_; }
  const std::filesystem::path& data_folder() const { return options_.data_folder; }
  FaultTable& faults() { return faults_; }

  // One JSON line on the report stream, written whole and flushed.
  void write_report_line(const Json& line);
  // A diagnostic line on standard error.
  void log(std::string_view text);

  // How many requests each "METHOD path" received ("POST /?api=upload_chunk" for the API).
  Json request_counts() const;
  // When each of them arrived (its head read), on the monotonic clock, oldest first.
  std::vector<std::chrono::milliseconds> request_times(const std::string& key) const;
  void reset_request_counts();

  // Named one-shot signals between a test and its pages: wait() returns true once
  // signal(name) has been called (before or during the wait), false at the time-out or
  // when the service stops.
  void signal(const std::string& name);
  bool wait(const std::string& name, std::chrono::milliseconds timeout);

  // Sleeps unless the service stops first; false when it stopped.
  bool pause(std::chrono::milliseconds duration);

  // Ends every wait and pause so that listener threads can finish.
  void stop();
  bool stopping() const { return stopping_; }

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };

  httplib::Server::HandlerResponse before_route(const httplib::Request& request,
                                                httplib::Response& response,
                                                const std::string& origin);
  void answer_api(const httplib::Request& request, httplib::Response& response);
  void answer_post_api(const httplib::Request& request, httplib::Response& response,
                       const httplib::ContentReader& content_reader);

  ServiceOptions options_;
  std::vector<Route> routes_;
  std::map<std::string, std::map<std::string, Handler>> api_routes_;  // method -> name -> handler
  std::map<std::string, StreamingHandler> streaming_api_routes_;      // POST only: name -> handler
  std::map<std::string, Handler> root_pages_;                         // query parameter -> handler
  FaultTable faults_;

  std::mutex report_mutex_;
  std::FILE* report_stream_ = stdout;

  mutable std::mutex counts_mutex_;
  std::map<std::string, std::uint64_t> counts_;
  std::map<std::string, std::vector<std::chrono::milliseconds>> times_;

  std::mutex signal_mutex_;
  std::condition_variable signal_changed_;
  std::set<std::string> signalled_;
  std::atomic<bool> stopping_{false};
};

// Each feature's routes; main() calls them all once.
void register_app_routes(Service& service);
void register_test_routes(Service& service);

// Small helpers for handlers.
void answer_json(httplib::Response& response, const Json& value, int status = 200);
void answer_error(httplib::Response& response, int status, std::string_view message);

}  // namespace lumora::devservice
