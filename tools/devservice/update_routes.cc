// The manifest and the package of the development service's updates. See update_routes.h.

#include "tools/devservice/update_routes.h"

#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "core/encoding.h"

extern char** environ;

namespace lumora::devservice {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackagePath = "/desktopapp/update/lumora-2.1.0-linux-x86_64";
constexpr std::string_view kTrustedComment = "lumora 2.1.0 linux-x86_64";
constexpr std::size_t kSlowPieces = 16;
constexpr std::chrono::milliseconds kSlowPause{150};

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> words;
  std::stringstream in(text);
  for (std::string word; std::getline(in, word, ',');)
    if (!word.empty()) words.insert(word);
  return words;
}

// A strong validator of the manifest's text: the same text, the same tag.
std::string entity_tag(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return "\"" + to_hex(std::span<const std::uint8_t>(digest, std::min(length, 16u))) + "\"";
}

// True when the request's If-None-Match names `tag` (or "*"): the client holds this text.
bool client_holds(const httplib::Request& request, const std::string& tag) {
  std::stringstream listed(request.get_header_value("If-None-Match"));
  for (std::string candidate; std::getline(listed, candidate, ',');) {
    const auto first = candidate.find_first_not_of(" \t");
    const auto last = candidate.find_last_not_of(" \t");
    if (first == std::string::npos) continue;
    candidate = candidate.substr(first, last - first + 1);
    if (candidate.starts_with("W/")) candidate.erase(0, 2);  // weak comparison, as for GET
    if (candidate == "*" || candidate == tag) return true;
  }
  return false;
}

// Runs minisign without a shell; true when it signed.
bool run_minisign(const fs::path& tool, const std::vector<std::string>& arguments) {
  std::vector<std::string> owned{tool.string()};
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int started = posix_spawn(&child, owned[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class UpdateRoutes {
 public:
  UpdateRoutes(Service& service, UpdateRouteOptions options) : service_(service), options_(std::move(options)) {
    const Json& params = service_.options().params;
    if (params.contains("update") && params["update"].is_string()) words_ = words_of(params["update"].get<std::string>());
  }

  void set_words(const std::string& text) {
    std::lock_guard lock(mutex_);
    words_ = words_of(text);
  }

  Json report() {
    Json words = Json::array();
    for (const auto& word : current_words()) words.push_back(word);
    return Json{{"words", words}, {"not_modified", not_modified_.load()}};
  }

  void manifest(const httplib::Request& request, httplib::Response& response) {
    const auto words = current_words();
    if (words.contains("204")) {
      response.status = 204;
      return;
    }
    if (words.contains("404")) return answer_error(response, 404, "no update manifest here");
    if (words.contains("503")) return answer_error(response, 503, "the update service is resting");
    if (words.contains("not-json")) {
      response.set_content("<html>not a manifest</html>", "text/html");
      return;
    }
    auto signed_package = sign(words.contains("other-key") ? options_.other_signing_key : options_.signing_key);
    if (!signed_package) return answer_error(response, 500, "the development package could not be signed");
    std::string signature = signed_package->signature;
    if (words.contains("tampered-comment")) {
      std::string original = "trusted comment: " + std::string(kTrustedComment);
      signature.replace(signature.find(original), original.size(), "trusted comment: lumora 9.9.9 linux-x86_64");
    }
    const bool newer = words.contains("newer");
    Json manifest = Json::object();
    manifest["version"] = newer ? "2.1.0" : "2.0.12";
    if (!newer || !words.contains("no-notes")) manifest["notes"] = "Faster uploads and a calmer update screen.";
    manifest["pub_date"] = "2026-12-01T09:00:00Z";
    std::string origin = service_.options().service_origin;
    if (origin.empty()) origin = "https://" + request.get_header_value("Host");
    if (words.contains("http-package")) origin.replace(0, 5, "http");
    // The same signed bytes under both systems' keys: clients verify and compare them; only
    // a Linux client ever runs them.
    const Json package = Json::object(
        {{"url", origin + std::string(kPackagePath)}, {"signature", encode_base64(as_bytes(signature))}});
    manifest["platforms"] = Json::object({{"linux-x86_64", package}, {"windows-x86_64", package}});
    // Clients ask every 30 seconds; one that already holds this manifest gets 304 and no body.
    std::string text = to_json_text(manifest);
    const std::string tag = entity_tag(text);
    response.set_header("Cache-Control", "no-cache");
    if (!tag.empty()) response.set_header("ETag", tag);
    if (!tag.empty() && client_holds(request, tag)) {
      ++not_modified_;
      response.status = 304;
      return;
    }
    response.status = 200;
    response.set_content(std::move(text), "application/json");
  }

  void package(httplib::Response& response) {
    const auto words = current_words();
    if (words.contains("package-404")) return answer_error(response, 404, "no such package");
    auto bytes = read_file(options_.package);
    if (!bytes) return answer_error(response, 500, "the development package is missing");
    if (words.contains("tampered")) (*bytes)[bytes->size() / 2] ^= 0x20;
    auto shared = std::make_shared<const std::string>(std::move(*bytes));
    const bool slow = words.contains("slow");
    const bool stall = words.contains("stall");
    const bool held = words.contains("held");
    const std::size_t piece = slow ? (shared->size() + kSlowPieces - 1) / kSlowPieces : 64 * 1024;
    auto send = [this, shared, piece, slow, stall, held](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= shared->size()) return false;
      // Waits while `still` holds; false once the service stops or the client gives up and
      // the connection goes.
      const auto hold = [this, &sink](const auto& still) {
        while (still())
          if (!sink.is_writable() || !service_.pause(std::chrono::milliseconds(100))) return false;
        return true;
      };
      if (held && offset > 0 && !hold([this] { return current_words().contains("held"); })) return false;
      if (slow && offset > 0 && !service_.pause(kSlowPause)) return false;
      if (stall && offset > 0) {
        hold([] { return true; });  // comes back only once the service or the connection is gone
        return false;
      }
      std::size_t n = std::min(piece, shared->size() - offset);
      return sink.write(shared->data() + offset, n);
    };
    if (words.contains("huge-length")) {
      constexpr std::size_t kDeclared = std::size_t{3} << 30;
      response.set_content_provider(kDeclared, "application/octet-stream",
                                    [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      static const std::string zeros(64 * 1024, '\0');
                                      if (offset < shared->size()) {
                                        std::size_t n = std::min(length, shared->size() - offset);
                                        return sink.write(shared->data() + offset, n);
                                      }
                                      return sink.write(zeros.data(), std::min(length, zeros.size()));
                                    });
      return;
    }
    if (words.contains("no-length")) {
      response.set_chunked_content_provider(
          "application/octet-stream", [shared, send](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= shared->size()) {
              sink.done();
              return true;
            }
            return send(offset, sink);
          });
    } else {
      response.set_content_provider(shared->size(), "application/octet-stream",
                                    [send](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      return send(offset, sink);
                                    });
    }
  }

 private:
  struct Signed {
    std::string signature;  // the signature file's text
  };

  std::set<std::string> current_words() {
    std::lock_guard lock(mutex_);
    return words_;
  }

  // Signs the package once per key; the package file does not change while the service runs.
  std::optional<Signed> sign(const fs::path& key) {
    std::lock_guard lock(mutex_);
    if (auto found = signed_.find(key.string()); found != signed_.end()) return found->second;
    fs::path folder = service_.data_folder() / "update";
    std::error_code error;
    fs::create_directories(folder, error);
    fs::path copy = folder / "package";
    fs::path signature = folder / (key.stem().string() + ".minisig");
    fs::copy_file(options_.package, copy, fs::copy_options::overwrite_existing, error);
    if (error) return std::nullopt;
    if (!run_minisign(options_.minisign, {"-S", "-s", key.string(), "-m", copy.string(), "-x", signature.string(),
                                          "-t", std::string(kTrustedComment)}))
      return std::nullopt;
    auto text = read_file(signature);
    if (!text) return std::nullopt;
    signed_[key.string()] = Signed{*text};
    return Signed{*text};
  }

  Service& service_;
  UpdateRouteOptions options_;
  std::mutex mutex_;
  std::set<std::string> words_{"none"};
  std::atomic<std::uint64_t> not_modified_{0};  // manifest requests answered 304
  std::map<std::string, Signed> signed_;
};

}  // namespace

void register_update_routes(Service& service, UpdateRouteOptions options) {
  // Shared by the routes' handlers, so it lives exactly as long as the service's routes.
  auto routes = std::make_shared<UpdateRoutes>(service, std::move(options));
  service.get("/desktopapp/update/v2\\.json",
              [routes](const httplib::Request& request, httplib::Response& response) { routes->manifest(request, response); });
  service.get("/desktopapp/update/lumora-2\\.1\\.0-linux-x86_64",
              [routes](const httplib::Request&, httplib::Response& response) { routes->package(response); });
  service.post("/test/update", [routes](const httplib::Request& request, httplib::Response& response) {
    routes->set_words(request.body);
    answer_json(response, Json{{"ok", true}});
  });
  service.get("/test/update", [routes](const httplib::Request&, httplib::Response& response) {
    answer_json(response, routes->report());
  });
}

}  // namespace lumora::devservice
