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
constexpr std::string_view kReleasePath = "/desktopapp/update/";
constexpr std::string_view kPlatforms[] = {"linux-x86_64", "windows-x86_64"};
constexpr std::size_t kSlowPieces = 16;
constexpr std::chrono::milliseconds kSlowPause{150};

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits at commas and drops empty words, so "newer,,slow" gives two. Blanks are not trimmed: in
// "newer, slow" the second word is " slow", which matches none of the scenario words.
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
  // Only the first 16 bytes of the SHA-256 digest are used. The quotes are part of the tag, as
  // client_holds compares whole quoted candidates. A failed digest gives an empty string, on which
  // manifest() sends no ETag.
  return "\"" + to_hex(std::span<const std::uint8_t>(digest, std::min(length, 16u))) + "\"";
}

// True when the request's If-None-Match names `tag` (or "*"): the client holds this text.
bool client_holds(const httplib::Request& request, const std::string& tag) {
  std::stringstream listed(request.get_header_value("If-None-Match"));
  for (std::string candidate; std::getline(listed, candidate, ',');) {
    const auto first = candidate.find_first_not_of(" \t");
    const auto last = candidate.find_last_not_of(" \t");
    // A blank entry has no first or last character to cut at, so it is skipped before substr. A
    // request without the header yields no candidates at all and ends in false.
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
  // argv points into the strings of `owned`, so that vector must not grow or change from here
  // until the child has been started.
  for (auto& argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as its input the tool cannot wait for someone to type; its normal output is
  // dropped, while standard error still goes where the service's own does.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  // posix_spawn returns the error number itself instead of setting errno, and takes the path as
  // given without searching PATH.
  int started = posix_spawn(&child, owned[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Answers the update routes according to a set of scenario words. Handlers may run on several
// threads, so each takes one copy of the words through current_words() and decides from that; a
// POST in the middle of a request cannot mix two scenarios in one manifest. sign() locks the same
// non-recursive mutex, so it must not be called with the lock held.
class UpdateRoutes {
 public:
  UpdateRoutes(Service& service, UpdateRouteOptions options) : service_(service), options_(std::move(options)) {
    const Json& params = service_.options().params;
    // An "update" parameter replaces the default set entirely. An empty one leaves no words, which
    // acts just like "none", since no code tests for that word.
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
    // A release folder takes precedence before the words are even read, so no scenario word
    // affects its manifest.
    if (!options_.release_folder.empty()) return release_manifest(request, response);
    const auto words = current_words();
    // These checks run in order and the first match wins: "503,404" answers 404, whatever order
    // the words were given in.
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
    // The release is chosen and signed even without "newer". The manifest then says 2.0.12 but
    // still carries package addresses and signatures, so it is the version alone that tells a
    // client there is nothing to install.
    const auto release = release_of(words);
    const fs::path& key = words.contains("other-key") ? options_.other_signing_key : options_.signing_key;
    const bool newer = words.contains("newer");
    Json manifest = Json::object();
    manifest["version"] = newer ? "2.1.0" : "2.0.12";
    if (!newer || !words.contains("no-notes")) manifest["notes"] = "Faster uploads and a calmer update screen.";
    manifest["pub_date"] = "2026-12-01T09:00:00Z";
    std::string origin = service_.options().service_origin;
    if (origin.empty()) origin = "https://" + request.get_header_value("Host");
    if (words.contains("http-package")) origin.replace(0, 5, "http");
    // The same package under both systems' keys, each signed for its own platform (or, with
    // other-platform, for the other one): clients verify and compare them; only a Linux
    // client ever installs them.
    Json platforms = Json::object();
    for (std::size_t i = 0; i < std::size(kPlatforms); ++i) {
      // 1 - i swaps the indexes 0 and 1, so the Linux entry is signed for Windows and the reverse.
      // It works only while kPlatforms has exactly two entries.
      const std::string_view signed_for = kPlatforms[words.contains("other-platform") ? 1 - i : i];
      // The signed comment reads, for example, "lumora-desktop 2.1.0 linux-x86_64". Version and
      // comment are passed separately, so that a scenario can make the two disagree.
      auto signature = sign(key, release.package_version,
                            release.product + " " + release.comment_version + " " + std::string(signed_for));
      if (!signature) return answer_error(response, 500, "the development package could not be signed");
      if (words.contains("tampered-comment")) {
        // The search includes the preceding newline, and + 1 steps past it to the start of the
        // comment line. Only this line is exchanged and the signature bytes stay, so the comment
        // no longer matches them. `signature` is a copy, so the text kept in signed_ is
        // unaffected.
        const std::size_t line = signature->find("\ntrusted comment: ") + 1;
        const std::size_t end = signature->find('\n', line);
        signature->replace(line, end - line, "trusted comment: lumora-desktop 9.9.9 " + std::string(signed_for));
      }
      platforms[std::string(kPlatforms[i])] = Json::object(
          {{"url", origin + std::string(kPackagePath)}, {"signature", encode_base64(as_bytes(*signature))}});
    }
    manifest["platforms"] = std::move(platforms);
    // Clients ask every 30 seconds; one that already holds this manifest gets 304 and no body.
    std::string text = to_json_text(manifest);
    // The tag follows from the finished text, so changing the words in a way that alters the
    // manifest also changes the tag. Signatures come from sign()'s cache, which keeps the text
    // identical between requests with the same words and origin.
    const std::string tag = entity_tag(text);
    // Both headers are set before the 304 branch, so that answer carries them too.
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
    // Uses the same release_of() choice as the manifest, so with "package-version" or
    // "older-release" the bytes sent are those of the 2.0.9 package that was signed.
    auto bytes = read_file(stand_in_release(options_.packages, release_of(words).package_version));
    if (!bytes) return answer_error(response, 500, "the development package is missing");
    // Flips one bit of the middle byte. The size stays the same, so only a check of the content
    // can notice.
    if (words.contains("tampered")) (*bytes)[bytes->size() / 2] ^= 0x20;
    // The content providers run after this method has returned; each captures the shared pointer,
    // which keeps the bytes alive until the response is finished.
    auto shared = std::make_shared<const std::string>(std::move(*bytes));
    const bool slow = words.contains("slow");
    const bool stall = words.contains("stall");
    const bool held = words.contains("held");
    // Rounds up so that no seventeenth piece is left over: 1000 bytes give pieces of 63, fifteen
    // of them make 945, and the last has 55.
    const std::size_t piece = slow ? (shared->size() + kSlowPieces - 1) / kSlowPieces : 64 * 1024;
    // Called again for each piece with the offset reached so far; returning false breaks the
    // transfer off. The waits below apply only when offset > 0, so the first piece goes out at
    // once in every scenario.
    auto send = [this, shared, piece, slow, stall, held](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= shared->size()) return false;
      // Waits while `still` holds; false once the service stops or the client gives up and
      // the connection goes.
      const auto hold = [this, &sink](const auto& still) {
        while (still())
          if (!sink.is_writable() || !service_.pause(std::chrono::milliseconds(100))) return false;
        return true;
      };
      // The words are read afresh at each poll, about every 100 ms, so a POST without "held"
      // releases a download already under way. "slow" and "stall" stay as they were when the
      // request began.
      if (held && offset > 0 && !hold([this] { return current_words().contains("held"); })) return false;
      if (slow && offset > 0 && !service_.pause(kSlowPause)) return false;
      if (stall && offset > 0) {
        hold([] { return true; });  // comes back only once the service or the connection is gone
        return false;
      }
      std::size_t n = std::min(piece, shared->size() - offset);
      return sink.write(shared->data() + offset, n);
    };
    // This branch has its own provider and comes first, so "slow", "stall", "held" and "no-length"
    // have no effect with it, while "tampered" has already changed the bytes.
    if (words.contains("huge-length")) {
      constexpr std::size_t kDeclared = std::size_t{3} << 30;
      response.set_content_provider(kDeclared, "application/octet-stream",
                                    [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      static const std::string zeros(64 * 1024, '\0');
                                      if (offset < shared->size()) {
                                        std::size_t n = std::min(length, shared->size() - offset);
                                        return sink.write(shared->data() + offset, n);
                                      }
                                      // At most 64 KiB of zeros go out per call, from one buffer
                                      // shared by all requests, so the declared 3 GiB never has to
                                      // be held in memory.
                                      return sink.write(zeros.data(), std::min(length, zeros.size()));
                                    });
      return;
    }
    if (words.contains("no-length")) {
      response.set_chunked_content_provider(
          "application/octet-stream", [shared, send](std::size_t offset, httplib::DataSink& sink) {
            // Without a declared length the end must be announced with done(). Passing this offset
            // on to send() would return false and break off the transfer instead of completing it.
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

 // A file of the release folder that its manifest names as a package; nothing else is served.
  void release_file(const std::string& name, httplib::Response& response) {
    // The manifest is read again for each request, so a release replaced in the folder is offered
    // without a restart. A name must equal one of its package names exactly; v2.json itself gets a
    // 404 here unless the manifest lists it.
    auto manifest = read_release_manifest();
    if (!manifest || !release_package_names(*manifest).contains(name))
      return answer_error(response, 404, "no such file in the release");
    auto bytes = read_file(options_.release_folder / name);
    if (!bytes) return answer_error(response, 404, "the release lacks its package");
    response.set_content(std::move(*bytes), "application/vnd.debian.binary-package");
  }

 private:
  std::optional<Json> read_release_manifest() const {
    auto text = read_file(options_.release_folder / "v2.json");
    if (!text) return std::nullopt;
    auto manifest = parse_json_record(*text);
    if (!manifest) return std::nullopt;
    return std::move(*manifest);
  }

  // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is the
  // name.
  static std::string file_name_of(const std::string& url) { return url.substr(url.find_last_of('/') + 1); }

  static std::set<std::string> release_package_names(const Json& manifest) {
    std::set<std::string> names;
    if (!manifest.contains("platforms") || !manifest["platforms"].is_object()) return names;
    for (const auto& [platform, entry] : manifest["platforms"].items())
      if (entry.is_object() && entry.contains("url") && entry["url"].is_string())
        names.insert(file_name_of(entry["url"].get<std::string>()));
    return names;
  }

  void release_manifest(const httplib::Request& request, httplib::Response& response) {
    auto manifest = read_release_manifest();
    if (!manifest) return answer_error(response, 500, "the release folder has no readable v2.json");
    std::string origin = service_.options().service_origin;
    if (origin.empty()) origin = "https://" + request.get_header_value("Host");
    if (manifest->contains("platforms") && (*manifest)["platforms"].is_object())
      for (auto& [platform, entry] : (*manifest)["platforms"].items())
        if (entry.is_object() && entry.contains("url") && entry["url"].is_string())
          entry["url"] = origin + std::string(kReleasePath) + "release/" + file_name_of(entry["url"].get<std::string>());
    answer_json(response, *manifest);
  }

  // Which signed release the words offer when the manifest says 2.1.0.
  struct Release {
    std::string product = "lumora-desktop";
    std::string comment_version = "2.1.0";
    std::string package_version = "2.1.0";
  };
  static Release release_of(const std::set<std::string>& words) {
    Release release;
    // Later lines override earlier ones: "older-release,comment-version" gives comment 2.2.0 with
    // package 2.0.9. The last two version words each change one side only, which is what makes
    // comment and package differ.
    if (words.contains("older-release")) release.comment_version = release.package_version = "2.0.9";
    if (words.contains("same-release")) release.comment_version = release.package_version = "2.0.12";
    if (words.contains("comment-version")) release.comment_version = "2.2.0";
    if (words.contains("package-version")) release.package_version = "2.0.9";
    if (words.contains("other-product")) release.product = "lumora-player";
    return release;
  }

  std::set<std::string> current_words() {
    std::lock_guard lock(mutex_);
    return words_;
  }

  // The signature file's text for one stand-in package, key and comment; each is made once,
  // since the packages do not change while the service runs.
  std::optional<std::string> sign(const fs::path& key, const std::string& version, const std::string& comment) {
    // Held while the tool runs, because every signing uses the same two file names in the data
    // folder and parallel runs would overwrite each other. Requests that need the words wait
    // meanwhile.
    std::lock_guard lock(mutex_);
    const std::string id = key.string() + "\n" + version + "\n" + comment;
    if (auto found = signed_.find(id); found != signed_.end()) return found->second;
    fs::path folder = service_.data_folder() / "update";
    std::error_code error;
    // The result is not checked here: if the folder could not be made, the copy below fails and
    // sets `error` itself.
    fs::create_directories(folder, error);
    fs::path copy = folder / "package";
    fs::path signature = folder / "package.minisig";
    fs::copy_file(stand_in_release(options_.packages, version), copy, fs::copy_options::overwrite_existing, error);
    if (error) return std::nullopt;
    if (!run_minisign(options_.minisign,
                      {"-S", "-s", key.string(), "-m", copy.string(), "-x", signature.string(), "-t", comment}))
      return std::nullopt;
    auto text = read_file(signature);
    if (!text) return std::nullopt;
    // Only a success is remembered, so a failed signing is tried again at the next request.
    signed_[id] = *text;
    return text;
  }

  Service& service_;
  UpdateRouteOptions options_;
  std::mutex mutex_;
  std::set<std::string> words_{"none"};
  std::atomic<std::uint64_t> not_modified_{0};  // manifest requests answered 304
  // Signature texts by key path, package version and trusted comment, joined with newlines;
  // guarded by mutex_.
  std::map<std::string, std::string> signed_;
};

}  // namespace

fs::path stand_in_release(const fs::path& packages, std::string_view version) {
  return packages / ("lumora-desktop-" + std::string(version) + ".deb");
}

void register_update_routes(Service& service, UpdateRouteOptions options) {
  // Shared by the routes' handlers, so it lives exactly as long as the service's routes.
  auto routes = std::make_shared<UpdateRoutes>(service, std::move(options));
  service.get("/desktopapp/update/v2\\.json",
              [routes](const httplib::Request& request, httplib::Response& response) { routes->manifest(request, response); });
  // This pattern is kPackagePath with its dots escaped; the two must change together, or the
  // manifest will name an address that no route answers.
  service.get("/desktopapp/update/lumora-2\\.1\\.0-linux-x86_64",
              [routes](const httplib::Request&, httplib::Response& response) { routes->package(response); });
  // The character class has no slash, so a match is a single path component; release_file() then
  // compares it with the manifest's names.
  service.get("/desktopapp/update/release/([A-Za-z0-9._+~-]+)",
              [routes](const httplib::Request& request, httplib::Response& response) {
                routes->release_file(request.matches[1].str(), response);
              });
  service.post("/test/update", [routes](const httplib::Request& request, httplib::Response& response) {
    // The body replaces all words in force rather than adding to them; an empty body clears them.
    routes->set_words(request.body);
    answer_json(response, Json{{"ok", true}});
  });
  service.get("/test/update", [routes](const httplib::Request&, httplib::Response& response) {
    answer_json(response, routes->report());
  });
}

}  // namespace lumora::devservice
