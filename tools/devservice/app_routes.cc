// The web application at /app and the plain test page at /test/page, both read from the web
// folder on every request (edit and reload). With a scenario the pages load the test helper
// and the scenario script, and may frame and be framed by pages of other origins, which the
// origin-guard scenarios need; without one they keep a strict policy.

#include <fstream>
#include <sstream>

#include "tools/devservice/service.h"

namespace lumora::devservice {
namespace {

constexpr std::string_view kScenarioMarker = "<!-- scenario scripts -->";
constexpr std::string_view kScenarioScripts =
    "<script src=\"/test/harness.js\"></script>\n  <script src=\"/test/scenario.js\"></script>";

std::optional<std::string> read_web_file(const Service& service, const std::string& name) {
  std::ifstream in(service.options().web_folder / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string content_policy(bool scenario) {
  std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
      "connect-src 'self'; media-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'self'; ";
  policy += scenario ? "frame-src http: https:; frame-ancestors http: https:"
                     : "frame-src 'self'; frame-ancestors 'none'";
  return policy;
}

void serve_page(const Service& service, const std::string& file, httplib::Response& response) {
  auto page = read_web_file(service, file);
  if (!page) return answer_error(response, 500, "the page " + file + " is missing from the web folder");
  bool scenario = service.options().scenario.has_value();
  if (auto at = page->find(kScenarioMarker); at != std::string::npos)
    page->replace(at, kScenarioMarker.size(), scenario ? std::string(kScenarioScripts) : std::string());
  response.set_header("Content-Security-Policy", content_policy(scenario));
  response.set_header("Cache-Control", "no-store");
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_content(*page, "text/html; charset=utf-8");
}

// Fixed names only: nothing from the request ever becomes part of a file path.
void serve_asset(Service& service, const std::string& route, const std::string& file,
                 const std::string& type) {
  service.get(route, [&service, file, type](const httplib::Request&, httplib::Response& response) {
    auto text = read_web_file(service, file);
    if (!text) return answer_error(response, 404, "missing " + file);
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_content(*text, type);
  });
}

// The service's media, as files in its data folder's media/ (tests put clips there): fixed
// names only. Range requests are answered by the library, as a media element asks for them.
void serve_media(Service& service, const std::string& file, const std::string& type) {
  std::string pattern = "/media/";
  for (char c : file) pattern += c == '.' ? std::string("\\.") : std::string(1, c);  // routes are patterns
  service.get(pattern, [&service, file, type](const httplib::Request&, httplib::Response& response) {
    std::ifstream in(service.data_folder() / "media" / file, std::ios::binary);
    if (!in) return answer_error(response, 404, "no media file " + file);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_content(bytes.str(), type);
  });
}

}  // namespace

void register_app_routes(Service& service) {
  service.get("/app", [&service](const httplib::Request&, httplib::Response& response) {
    serve_page(service, "app.html", response);
  });
  service.get("/test/page", [&service](const httplib::Request&, httplib::Response& response) {
    serve_page(service, "test/page.html", response);
  });
  serve_asset(service, "/app.js", "app.js", "text/javascript");
  serve_asset(service, "/app.css", "app.css", "text/css");
  serve_asset(service, "/test/harness.js", "test/harness.js", "text/javascript");
  serve_asset(service, "/test/page.css", "test/page.css", "text/css");
  serve_media(service, "clip.mp4", "video/mp4");
  serve_media(service, "clip-fragmented.mp4", "video/mp4");
  serve_media(service, "clip.webm", "video/webm");
  service.get("/favicon.ico", [](const httplib::Request&, httplib::Response& response) {
    response.status = 204;
  });
}

}  // namespace lumora::devservice
