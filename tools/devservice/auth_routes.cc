// Browser sign-in as the service plays it for development and tests. The sign-in page is
// a real page a browser loads; its choice sends the browser back to the app's loopback
// listener. The exchange checks the code it issued and the verifier against the
// challenge the page was opened with, so a client that mixes up its values fails here.
#include "tools/devservice/auth_routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "core/encoding.h"
#include "core/ids.h"

namespace lumora::devservice {
namespace {

constexpr const char* kSessionCookie = "lumora_session";

// The strings here are the defaults that DELETE /test/auth brings back. Later values come through
// read_switch, which admits only the listed words, so the handlers compare plain strings and let
// the remaining value fall through to the last branch.
struct Switches {
  std::string capability = "supported";
  std::string sign_in = "ask";
  std::string exchange = "good";
};

// An entry stays in the map after its exchange with used set, so a second exchange of the same
// code finds it and is still refused as not known.
struct IssuedCode {
  std::string challenge;
  int port = 0;  // the app's loopback listener the code was sent to
  bool used = false;
};

// One mutex guards every member, because the handlers and the /test/auth routes read and change
// them from different requests. A sign-in moves through the containers in order: a code is stored
// by the sign-in page, a token by a good exchange, and adoption takes that token out of tokens and
// puts it into sessions.
struct AuthState {
  std::mutex mutex;
  Switches switches;
  std::map<std::string, IssuedCode> codes;  // code -> the challenge it answers
  std::set<std::string> tokens;             // issued, not yet adopted
  std::set<std::string> sessions;           // adopted
  Json pages = Json::array();
  Json exchanges = Json::array();
  Json adoptions = Json::array();
};

// Recomputes the challenge from a verifier: SHA-256 over its raw bytes, then base64url. The
// exchange compares the result with the stored challenge as text, so both sides must use the same
// alphabet and no padding.
std::string s256(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  return encode_base64url({digest, length});
}

// Works one character at a time, so an ampersand it has just written is not escaped again. The
// apostrophe passes through unchanged, which suits the double-quoted href this is used for.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A SHA-256 digest is 32 bytes, or 256 bits; at 6 bits per character that takes 43 characters
// without padding. The cast to unsigned char is needed because isalnum is undefined for negative
// values.
bool is_challenge(std::string_view text) {
  if (text.size() != 43) return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// Accepts plain decimal 1 to 65535 only. Refusing a leading zero rules out both "0" and "080". The
// limit of five digits keeps stoi within int, at most 99999, and the last check then drops values
// such as 70000.
std::optional<int> port_of(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.front() == '0') return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  const int port = std::stoi(text);
  if (port > 65535) return std::nullopt;
  return port;
}

// Whether something still accepts connections on the app's loopback port: by the time the
// app exchanges its code, its listener must have been closed.
bool accepts_connections(int port) {
  // A real TCP connection attempt is the test, over IPv4 loopback, the same address the callback
  // is sent to. If no socket can be made, the answer is false, the same as for a closed port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Walks the header pair by pair, split at semicolons with leading spaces removed; the first pair
// with the name wins. For "a=1; lumora_session=xyz" the second pair gives "xyz". Requiring the
// equals sign right after the name keeps "lumora_session2=xyz" from matching, and the size check
// comes first so that the index stays inside the pair.
std::optional<std::string> cookie_value(const httplib::Request& request, std::string_view name) {
  const std::string header = request.get_header_value("Cookie");
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string_view pair(header.data() + at, end - at);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
    at = end + 1;
  }
  return std::nullopt;
}

void answer_sign_in_page(AuthState& auth, const httplib::Request& request, httplib::Response& response) {
  const std::string challenge = request.get_param_value("challenge");
  const std::string state = request.get_param_value("state");
  const auto port = port_of(request.get_param_value("port"));
  // All four checks come before anything is recorded or redirected. They also matter for the
  // addresses built below, where challenge, state and port are joined in without URL encoding.
  if (request.get_param_value("native_browser_auth") != "1" || !is_challenge(challenge) ||
      !is_lower_hex(state, 64) || !port) {
    response.status = 400;
    response.set_content("<!doctype html><title>Sign-in</title><p>This sign-in link is not valid.</p>",
                         "text/html; charset=utf-8");
    return;
  }
  std::string choice = request.get_param_value("choice");
  {
    std::lock_guard lock(auth.mutex);
    // An empty choice means the app has just opened the page, so the switch decides and the
    // opening is recorded. A click on one of the page's own links comes back with a choice and
    // skips both, so one sign-in under "ask" appears once in the history.
    if (choice.empty()) {
      choice = auth.switches.sign_in;
      auth.pages.push_back(Json{{"challenge", challenge}, {"state", state}, {"port", *port}});
    }
  }
  // The host is fixed and only the port comes from the request, so the browser is sent to this
  // machine. The state goes back unchanged for the app to compare with the one it sent.
  const std::string callback = "http://127.0.0.1:" + std::to_string(*port) + "/callback?state=" + state;
  response.set_header("Cache-Control", "no-store");
  if (choice == "signed_in") {
    auto code = random_hex(32);
    if (!code) return answer_error(response, 500, "no random code");
    {
      // The mutex is taken a second time here, after the first block released it, so no lock is
      // held while the random code is made. The code is stored before the redirect goes out,
      // because the app may exchange it as soon as the browser arrives.
      std::lock_guard lock(auth.mutex);
      auth.codes[*code] = IssuedCode{challenge, *port, false};
    }
    return response.set_redirect(callback + "&status=ready&code=" + *code);
  }
  if (choice == "not_signed_in") return response.set_redirect(callback + "&status=not_logged_in");
  if (choice == "error") return response.set_redirect(callback + "&status=error");

  // "ask": the person at the browser picks.
  const std::string self = "/?native_browser_auth=1&challenge=" + challenge + "&state=" + state +
                           "&port=" + std::to_string(*port) + "&choice=";
  std::string page =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Sign in to Lumora</title>"
      "<style>body{font-family:system-ui,sans-serif;margin:48px}a{display:block;margin:12px 0}</style></head>"
      "<body><h1>Sign in to Lumora</h1><p>Development service: choose how this browser answers the app.</p>";
  // Each link is this page's own address with one id appended as the choice. The address is
  // escaped as a whole because it joins its parameters with ampersands inside an attribute.
  for (const auto& [id, label] : std::vector<std::pair<std::string, std::string>>{
           {"signed_in", "Continue as the signed-in user"},
           {"not_signed_in", "I am not signed in"},
           {"error", "Report an error"}})
    page += "<a id=\"" + id + "\" href=\"" + html_escape(self + id) + "\">" + label + "</a>";
  page += "</body></html>";
  response.set_content(page, "text/html; charset=utf-8");
}

void answer_exchange(AuthState& auth, const httplib::Request& request, httplib::Response& response) {
  const auto body = parse_json_record(request.body);
  if (!body) return answer_json(response, Json{{"ok", false}, {"error", "the body is not a JSON object"}}, 400);
  const RecordReader reader(*body);
  const auto code = reader.string("code");
  const auto verifier = reader.string("verifier");
  if (!code || !verifier) return answer_json(response, Json{{"ok", false}, {"error", "code and verifier"}}, 400);

  // Held until the function returns, so finding a code and marking it used is one step: of two
  // exchanges racing with the same code, one at most sees it as known. The connection attempt to
  // the app's port also happens under this lock.
  std::lock_guard lock(auth.mutex);
  auto issued = auth.codes.find(*code);
  const bool known = issued != auth.codes.end() && !issued->second.used;
  // The test of known comes first in this line and the next because issued may be the end
  // iterator, which must not be dereferenced.
  const bool verified = known && s256(*verifier) == issued->second.challenge;
  const bool listener_open = known && accepts_connections(issued->second.port);
  if (known) issued->second.used = true;  // one use, whatever the verifier
  const std::string mode = auth.switches.exchange;
  // Recorded before the verdict, so a refused exchange shows up in GET /test/auth as well. Bodies
  // that fail to parse or lack code or verifier have returned earlier and leave no entry.
  auth.exchanges.push_back(Json{{"code", *code}, {"verifier", *verifier}, {"known", known}, {"verified", verified},
                                {"listener_open", listener_open},
                                {"keys", [&] {
                                   Json keys = Json::array();
                                   for (const auto& item : body->items()) keys.push_back(item.key());
                                   return keys;
                                 }()},
                                {"content_type", request.get_header_value("Content-Type")},
                                {"accept", request.get_header_value("Accept")},
                                {"requested_with", request.get_header_value("X-Requested-With")},
                                {"user_agent", request.get_header_value("User-Agent")},
                                {"cookie", request.get_header_value("Cookie")}});
  if (!verified) return answer_json(response, Json{{"ok", false}, {"error", "unknown code or wrong verifier"}}, 400);

  // The switch takes effect only after the code and verifier have passed, and the code is spent by
  // then. A client that gets one of these answers needs a new sign-in to try again.
  if (mode == "401") return answer_json(response, Json{{"ok", false}, {"error", "not authorised"}}, 401);
  if (mode == "not_ok") return answer_json(response, Json{{"ok", false}, {"token", std::string(32, 'a')}});
  auto token = random_hex(16);
  if (!token) return answer_error(response, 500, "no random token");
  if (mode == "ok_missing") return answer_json(response, Json{{"token", *token}});
  // Each of these three answers spoils one property of a 32-digit token: an upper-case last digit
  // at the right length, then 31 digits, then 33. They return before the insert below, so none of
  // these tokens can be adopted.
  if (mode == "upper_case") return answer_json(response, Json{{"ok", true}, {"token", token->substr(0, 31) + "A"}});
  if (mode == "short") return answer_json(response, Json{{"ok", true}, {"token", token->substr(0, 31)}});
  if (mode == "long") return answer_json(response, Json{{"ok", true}, {"token", *token + "0"}});
  auth.tokens.insert(*token);
  answer_json(response, Json{{"ok", true}, {"token", *token}, {"expires_in", 60}});
}

void answer_adoption(AuthState& auth, const httplib::Request& request, httplib::Response& response) {
  const std::string token = request.get_param_value("token");
  {
    std::lock_guard lock(auth.mutex);
    // The erase stands first, so a token is spent by its first adoption request even when "native"
    // is missing. A repeated, unknown or empty token erases nothing and is refused, and the
    // attempt is recorded either way.
    const bool valid = auth.tokens.erase(token) == 1 && request.get_param_value("native") == "1";
    auth.adoptions.push_back(Json{{"token", token}, {"adopted", valid}});
    if (!valid) return answer_error(response, 403, "this session cannot be adopted");
    // The token itself becomes the session id: it is stored here and sent as the cookie value,
    // which /test/auth/session later looks up in this set.
    auth.sessions.insert(token);
  }
  response.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + token + "; Path=/; Secure; HttpOnly; SameSite=Lax");
  response.set_header("Cache-Control", "no-store");
  response.set_redirect("/app?native=1&signed_in=1");
}

// An absent member counts as success and leaves the target alone, which is what makes the switches
// optional. A value that is not a string, or not in the list, sets the error and also leaves the
// target alone.
bool read_switch(const Json& body, const char* name, std::initializer_list<std::string_view> allowed,
                 std::string& into, std::string& error) {
  if (!body.contains(name)) return true;
  const Json& value = body[name];
  if (value.is_string()) {
    for (auto option : allowed)
      if (value.get<std::string>() == option) {
        into = value.get<std::string>();
        return true;
      }
  }
  error = std::string("unknown value for ") + name;
  return false;
}

}  // namespace

void register_auth_routes(Service& service) {
  // Each handler captures its own shared_ptr, so the state outlives this function for as long as a
  // handler exists. A second registration would get a separate state.
  auto auth = std::make_shared<AuthState>();

  service.api("GET", "native_browser_capability", [auth](const httplib::Request&, httplib::Response& response) {
    std::string mode;
    {
      std::lock_guard lock(auth->mutex);
      // Copied under the lock so that the answer is built without it. "unsupported" has no branch
      // of its own and ends in the ordinary answer with supported set to false.
      mode = auth->switches.capability;
    }
    if (mode == "404") return answer_error(response, 404, "not found");
    if (mode == "503") return answer_error(response, 503, "unavailable");
    if (mode == "not_json") return response.set_content("<html>maintenance</html>", "text/html");
    answer_json(response, Json{{"supported", mode == "supported"}, {"methods", Json::array({"browser"})}});
  });
  service.root_page("native_browser_auth", [auth](const httplib::Request& request, httplib::Response& response) {
    answer_sign_in_page(*auth, request, response);
  });
  service.api("POST", "native_browser_exchange", [auth](const httplib::Request& request, httplib::Response& response) {
    answer_exchange(*auth, request, response);
  });
  service.api("GET", "native_session_adopt", [auth](const httplib::Request& request, httplib::Response& response) {
    answer_adoption(*auth, request, response);
  });

  service.post("/test/auth", [auth](const httplib::Request& request, httplib::Response& response) {
    auto body = parse_json(request.body);
    if (!body || !body->is_object()) return answer_error(response, 400, "switches are one JSON object");
    for (const auto& item : body->items())
      if (item.key() != "capability" && item.key() != "sign_in" && item.key() != "exchange")
        return answer_error(response, 400, "unknown switch " + item.key());
    std::lock_guard lock(auth->mutex);
    // The changes are made on a copy and stored only when all three switches have been read. With
    // {"sign_in":"error","exchange":"bad"} the request is refused and sign_in keeps its former
    // value.
    Switches next = auth->switches;
    std::string error;
    if (!read_switch(*body, "capability", {"supported", "unsupported", "404", "503", "not_json"}, next.capability,
                     error) ||
        !read_switch(*body, "sign_in", {"ask", "signed_in", "not_signed_in", "error"}, next.sign_in, error) ||
        !read_switch(*body, "exchange", {"good", "upper_case", "short", "long", "not_ok", "ok_missing", "401"},
                     next.exchange, error))
      return answer_error(response, 400, error);
    auth->switches = next;
    answer_json(response, Json{{"ok", true}});
  });
  service.get("/test/auth", [auth](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(auth->mutex);
    answer_json(response, Json{{"capability", auth->switches.capability},
                               {"sign_in", auth->switches.sign_in},
                               {"exchange", auth->switches.exchange},
                               {"pages", auth->pages},
                               {"exchanges", auth->exchanges},
                               {"adoptions", auth->adoptions}});
  });
  service.del("/test/auth", [auth](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(auth->mutex);
    auth->switches = Switches{};
    auth->codes.clear();
    auth->tokens.clear();
    auth->pages = Json::array();
    auth->exchanges = Json::array();
    auth->adoptions = Json::array();
    answer_json(response, Json{{"ok", true}});
  });
  service.get("/test/auth/session", [auth](const httplib::Request& request, httplib::Response& response) {
    const auto session = cookie_value(request, kSessionCookie);
    std::lock_guard lock(auth->mutex);
    // A request without the cookie and one with an unknown session both give false; the optional
    // is tested before it is dereferenced.
    answer_json(response, Json{{"signed_in", session && auth->sessions.contains(*session)}});
  });
}

}  // namespace lumora::devservice
