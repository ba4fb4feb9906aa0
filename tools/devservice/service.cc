#include "tools/devservice/service.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <iostream>
#include <thread>

namespace lumora::devservice {
namespace {

// The library serves each connection, from its TLS handshake to its close, on one worker
// thread and hands a handler no socket; the handshake tells each thread whose it is.
thread_local int t_connection_socket = -1;
// Set for a request whose "reset" fault waits until its body has been read.
thread_local bool t_reset_after_body = false;

void remember_connection_socket(const SSL* connection, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) != 0) t_connection_socket = SSL_get_fd(connection);
}

// Ends this thread's connection at once with no answer: its socket is swapped for
// /dev/null, which closes the TCP connection while the library goes on with a descriptor
// that swallows what it writes and reads as the end, and that it closes itself later.
bool reset_connection() {
  if (t_connection_socket < 0) return false;
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return false;
  const bool swapped = ::dup3(null, t_connection_socket, O_CLOEXEC) >= 0;
  ::close(null);
  t_connection_socket = -1;
  return swapped;
}

}  // namespace

void answer_json(httplib::Response& response, const Json& value, int status) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(to_json_text(value), "application/json");
}

void answer_error(httplib::Response& response, int status, std::string_view message) {
  answer_json(response, Json{{"error", std::string(message)}}, status);
}

Service::Service(ServiceOptions options) : options_(std::move(options)) {
  if (options_.report_file) {
    report_stream_ = std::fopen(options_.report_file->c_str(), "a");
    if (report_stream_ == nullptr)
      throw std::runtime_error("cannot open the report file " + options_.report_file->string());
  }
}

Service::~Service() {
  if (report_stream_ != stdout) std::fclose(report_stream_);
}

void Service::get(std::string path, Handler handler) {
  routes_.push_back({"GET", std::move(path), std::move(handler)});
}
void Service::post(std::string path, Handler handler) {
  routes_.push_back({"POST", std::move(path), std::move(handler)});
}
void Service::put(std::string path, Handler handler) {
  routes_.push_back({"PUT", std::move(path), std::move(handler)});
}
void Service::del(std::string path, Handler handler) {
  routes_.push_back({"DELETE", std::move(path), std::move(handler)});
}

void Service::api(std::string method, std::string name, Handler handler) {
  api_routes_[std::move(method)][std::move(name)] = std::move(handler);
}

void Service::streaming_api(std::string name, StreamingHandler handler) {
  streaming_api_routes_[std::move(name)] = std::move(handler);
}

void Service::root_page(std::string parameter, Handler handler) {
  root_pages_[std::move(parameter)] = std::move(handler);
}

void Service::install(httplib::Server& server, std::string origin) {
  if (auto* tls = dynamic_cast<httplib::SSLServer*>(&server))
    SSL_CTX_set_info_callback(tls->ssl_context(), &remember_connection_socket);
  for (const auto& route : routes_) {
    if (route.method == "GET") server.Get(route.path, route.handler);
    if (route.method == "POST") server.Post(route.path, route.handler);
    if (route.method == "PUT") server.Put(route.path, route.handler);
    if (route.method == "DELETE") server.Delete(route.path, route.handler);
  }
  auto api = [this](const httplib::Request& request, httplib::Response& response) {
    answer_api(request, response);
  };
  server.Get("/", api);
  // POST on "/" reads its own body, so that a streaming api gets it before the library
  // would have read it whole into memory.
  server.Post("/", [this](const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader& content_reader) {
    answer_post_api(request, response, content_reader);
  });
  server.Put("/", api);
  server.Delete("/", api);

  server.set_pre_routing_handler(
      [this, origin](const httplib::Request& request, httplib::Response& response) {
        return before_route(request, response, origin);
      });
  server.set_logger([this, origin](const httplib::Request& request, const httplib::Response& response) {
    // The path and api name only: queries and bodies may carry codes and keys.
    std::string api = request.get_param_value("api");
    log(origin + " " + request.method + " " + request.path + (api.empty() ? "" : "?api=" + api) + " " +
        std::to_string(response.status));
  });
  // Long polls (/test/wait) and delay faults hold a worker each; the library's default pool
  // would let a handful of them stall every other request.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.set_keep_alive_timeout(2);
}

httplib::Server::HandlerResponse Service::before_route(const httplib::Request& request,
                                                       httplib::Response& response,
                                                       const std::string& origin) {
  (void)origin;
  t_reset_after_body = false;
  std::string api = request.get_param_value("api");
  std::string key = request.method + " " + request.path;
  if (request.path == "/" && !api.empty()) key += "?api=" + api;
  {
    std::lock_guard lock(counts_mutex_);
    ++counts_[key];
    times_[key].push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()));
  }
  // The test machinery itself never fails: a test must always be able to clear its faults.
  if (request.path.starts_with("/test/")) return httplib::Server::HandlerResponse::Unhandled;

  auto fault = faults_.take(request.method, request.path, api);
  if (!fault) return httplib::Server::HandlerResponse::Unhandled;
  log("fault on " + key);
  if (fault->delay_ms > 0 && !pause(std::chrono::milliseconds(fault->delay_ms))) {
    answer_error(response, 503, "the service is stopping");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (fault->status) {
    response.status = *fault->status;
    response.set_content(fault->body, fault->content_type);
    // This answer comes before the request body was read: the connection cannot carry
    // another request, or the unread body would be taken for one.
    response.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (fault->reset) {
    // The api's POST handler reads the body first; every other request has none to read.
    if (request.method == "POST" && request.path == "/") {
      t_reset_after_body = true;
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (reset_connection()) return httplib::Server::HandlerResponse::Handled;
    log("reset is only possible on https listeners; dropping instead");
  }
  if (fault->drop || fault->reset) {
    // The library offers no way to close the socket from a handler; a chunked body whose
    // provider fails makes it close the connection with the body incomplete.
    response.status = 503;
    response.set_chunked_content_provider(
        "application/octet-stream", [](std::size_t, httplib::DataSink&) { return false; });
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void Service::answer_api(const httplib::Request& request, httplib::Response& response) {
  std::string name = request.get_param_value("api");
  if (name.empty()) {
    if (request.method == "GET") {
      for (const auto& [parameter, page] : root_pages_) {
        if (request.has_param(parameter)) return page(request, response);
      }
      response.set_redirect("/app");
      return;
    }
    answer_error(response, 404, "this request names no api");
    return;
  }
  auto by_method = api_routes_.find(request.method);
  if (by_method != api_routes_.end()) {
    auto route = by_method->second.find(name);
    if (route != by_method->second.end()) {
      route->second(request, response);
      return;
    }
  }
  answer_error(response, 404, "unknown api " + name + " for " + request.method);
}

void Service::answer_post_api(const httplib::Request& request, httplib::Response& response,
                              const httplib::ContentReader& content_reader) {
  if (t_reset_after_body) {
    t_reset_after_body = false;
    const auto discard = [](const char*, std::size_t) { return true; };
    if (request.is_multipart_form_data())
      content_reader([](const httplib::MultipartFormData&) { return true; }, discard);
    else
      content_reader(discard);
    if (reset_connection()) return;
    log("reset is only possible on https listeners; answering 503 instead");
    return answer_error(response, 503, "reset");
  }
  auto streaming = streaming_api_routes_.find(request.get_param_value("api"));
  if (streaming != streaming_api_routes_.end()) {
    streaming->second(request, response, content_reader);
    return;
  }
  // Every other api sees the request as the library would have given it: the body read
  // whole, multipart parts as files, a form body as parameters.
  httplib::Request whole = request;
  bool read = true;
  if (request.is_multipart_form_data()) {
    httplib::MultipartFormDataItems parts;
    read = content_reader(
        [&](const httplib::MultipartFormData& part) {
          parts.push_back(part);
          return true;
        },
        [&](const char* data, std::size_t size) {
          parts.back().content.append(data, size);
          return true;
        });
    for (auto& part : parts) whole.files.emplace(part.name, std::move(part));
  } else {
    read = content_reader([&](const char* data, std::size_t size) {
      whole.body.append(data, size);
      return true;
    });
    if (request.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded"))
      httplib::detail::parse_query_text(whole.body, whole.params);
  }
  if (!read) {
    answer_error(response, 400, "the request body could not be read");
    return;
  }
  answer_api(whole, response);
}

void Service::write_report_line(const Json& line) {
  std::string text = to_json_text(line) + "\n";
  std::lock_guard lock(report_mutex_);
  std::fwrite(text.data(), 1, text.size(), report_stream_);
  std::fflush(report_stream_);
}

void Service::log(std::string_view text) {
  // Paths and page messages come from outside: control characters would let them forge
  // log lines.
  std::string line(text);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cerr << "lumora-devservice: " << line << std::endl;
}

Json Service::request_counts() const {
  std::lock_guard lock(counts_mutex_);
  Json out = Json::object();
  for (const auto& [key, count] : counts_) out[key] = count;
  return out;
}

std::vector<std::chrono::milliseconds> Service::request_times(const std::string& key) const {
  std::lock_guard lock(counts_mutex_);
  auto found = times_.find(key);
  return found == times_.end() ? std::vector<std::chrono::milliseconds>{} : found->second;
}

void Service::reset_request_counts() {
  std::lock_guard lock(counts_mutex_);
  counts_.clear();
  times_.clear();
}

void Service::signal(const std::string& name) {
  {
    std::lock_guard lock(signal_mutex_);
    signalled_.insert(name);
  }
  signal_changed_.notify_all();
}

bool Service::wait(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(signal_mutex_);
  signal_changed_.wait_for(lock, timeout, [&] { return stopping_ || signalled_.contains(name); });
  return !stopping_ && signalled_.contains(name);
}

bool Service::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(signal_mutex_);
  return !signal_changed_.wait_for(lock, duration, [&] { return stopping_.load(); });
}

void Service::stop() {
  {
    std::lock_guard lock(signal_mutex_);
    stopping_ = true;
  }
  signal_changed_.notify_all();
}

}  // namespace lumora::devservice
