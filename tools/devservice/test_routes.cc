// The /test/ routes: how end-to-end scenarios and the tests that run them talk to the
// service. Pages report with POST /test/report and /test/log; tests switch faults, read
// request counts, pass parameters to the scenario and release pages that wait on a signal.

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/devservice/service.h"

namespace lumora::devservice {
namespace {

constexpr auto kLongestWait = std::chrono::minutes(5);

// The page's own view of where it runs, as the browser states it.
std::string caller_origin(const httplib::Request& request) {
  return request.has_header("Origin") ? request.get_header_value("Origin") : std::string();
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The bytes every download route serves: a fixed pattern a test can recompute.
constexpr std::size_t kDownloadBytes = 300 * 1024;
// The broken download stops after this much of its announced length.
constexpr std::size_t kBrokenAfterBytes = 96 * 1024;

std::string download_body() {
  std::string body(kDownloadBytes, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return body;
}

// Files the service offers for download: one it names as an attachment, and one whose
// connection breaks off mid-body. Fixed names only.
void register_download_routes(Service& service) {
  service.get("/test/download/report.pdf", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Content-Disposition", "attachment; filename=\"report.pdf\"");
    response.set_header("Cache-Control", "no-store");
    response.set_content(download_body(), "application/pdf");
  });
  service.get("/test/download/broken.bin", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Content-Disposition", "attachment; filename=\"broken.bin\"");
    response.set_header("Cache-Control", "no-store");
    response.set_content_provider(kDownloadBytes, "application/octet-stream",
                                  [body = download_body()](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset >= kBrokenAfterBytes) {
                                      // Let what was sent reach the client before the connection goes.
                                      std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                      return false;
                                    }
                                    return sink.write(body.data() + offset, kBrokenAfterBytes - offset);
                                  });
  });
}

}  // namespace

void register_test_routes(Service& service) {
  register_download_routes(service);

  // Each report is one JSON line: {"kind":"report","origin":...,"data":<what the page sent>}.
  service.post("/test/report", [&service](const httplib::Request& request, httplib::Response& response) {
    auto data = parse_json(request.body);
    if (!data) return answer_error(response, 400, "a report is one JSON value");
    service.write_report_line(
        Json{{"kind", "report"}, {"origin", caller_origin(request)}, {"data", std::move(*data)}});
    answer_json(response, Json{{"ok", true}});
  });

  service.post("/test/log", [&service](const httplib::Request& request, httplib::Response& response) {
    service.write_report_line(Json{{"kind", "log"}, {"origin", caller_origin(request)}, {"message", request.body}});
    service.log("page: " + request.body);
    answer_json(response, Json{{"ok", true}});
  });

  service.get("/test/faults", [&service](const httplib::Request&, httplib::Response& response) {
    Json rules = Json::array();
    for (const auto& rule : service.faults().rules()) rules.push_back(rule.to_json());
    answer_json(response, rules);
  });

  // One rule or an array of rules; nothing is added unless every rule is valid.
  service.post("/test/faults", [&service](const httplib::Request& request, httplib::Response& response) {
    auto body = parse_json(request.body);
    if (!body) return answer_error(response, 400, "fault rules are JSON");
    Json list = body->is_array() ? *body : Json::array({*body});
    std::vector<FaultRule> rules;
    for (const auto& item : list) {
      auto rule = parse_fault_rule(item);
      if (!rule) return answer_error(response, 400, rule.error());
      rules.push_back(std::move(*rule));
    }
    for (auto& rule : rules) service.faults().add(std::move(rule));
    answer_json(response, Json{{"added", rules.size()}});
  });

  auto clear_faults = [&service](const httplib::Request&, httplib::Response& response) {
    service.faults().clear();
    answer_json(response, Json{{"ok", true}});
  };
  service.del("/test/faults", clear_faults);
  // The same for a client that sends only GET and POST (the desktop client's HTTP engine,
  // which the Windows test programs use).
  service.post("/test/faults/clear", clear_faults);

  service.get("/test/stats", [&service](const httplib::Request&, httplib::Response& response) {
    answer_json(response, Json{{"requests", service.request_counts()}});
  });

  auto reset_stats = [&service](const httplib::Request&, httplib::Response& response) {
    service.reset_request_counts();
    answer_json(response, Json{{"ok", true}});
  };
  service.del("/test/stats", reset_stats);
  service.post("/test/stats/clear", reset_stats);

  service.get("/test/params", [&service](const httplib::Request&, httplib::Response& response) {
    answer_json(response, service.options().params);
  });

  // Waits until a test (or another page) posts the signal; 200 when it came, 408 otherwise.
  service.get("/test/wait", [&service](const httplib::Request& request, httplib::Response& response) {
    std::string name = request.get_param_value("name");
    if (name.empty()) return answer_error(response, 400, "name the signal to wait for");
    auto timeout = std::chrono::milliseconds(30000);
    if (request.has_param("timeout_ms")) {
      try {
        timeout = std::chrono::milliseconds(std::stoull(request.get_param_value("timeout_ms")));
      } catch (const std::exception&) {
        return answer_error(response, 400, "timeout_ms is a whole number of milliseconds");
      }
    }
    bool signalled = service.wait(name, std::min<std::chrono::milliseconds>(timeout, kLongestWait));
    answer_json(response, Json{{"name", name}, {"signalled", signalled}}, signalled ? 200 : 408);
  });

  service.post("/test/signal", [&service](const httplib::Request& request, httplib::Response& response) {
    auto body = parse_json(request.body);
    if (!body || !body->is_object() || !body->contains("name") || !(*body)["name"].is_string())
      return answer_error(response, 400, "send {\"name\": \"...\"}");
    service.signal((*body)["name"].get<std::string>());
    answer_json(response, Json{{"ok", true}});
  });

  service.get("/test/scenario.js", [&service](const httplib::Request&, httplib::Response& response) {
    const auto& scenario = service.options().scenario;
    if (!scenario) return answer_error(response, 404, "no scenario was given");
    auto text = read_text_file(*scenario);
    if (!text) return answer_error(response, 500, "the scenario file cannot be read");
    response.set_header("Cache-Control", "no-store");
    response.set_content(*text, "text/javascript");
  });
}

}  // namespace lumora::devservice
