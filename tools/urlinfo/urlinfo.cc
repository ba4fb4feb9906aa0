// urlinfo URL [BASE]: parses URL (against BASE when given) the way the app does and prints
// one JSON object with its components, or {"failure":true}. Exit status 0 when it parsed,
// 1 when it did not, 2 for wrong usage.

#include <cstdio>
#include <string>

#include "core/json.h"
#include "url/url.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: urlinfo URL [BASE]\n", stderr);
    return 2;
  }
  std::optional<lumora::Url> base;
  if (argc == 3) base = lumora::parse_url(argv[2]);
  std::optional<lumora::Url> url;
  if (argc == 2 || base) url = lumora::parse_url(argv[1], base ? &*base : nullptr);

  lumora::Json out = lumora::Json::object();
  if (!url) {
    out["failure"] = true;
  } else {
    out["href"] = url->href();
    out["protocol"] = url->protocol();
    out["username"] = url->username();
    out["password"] = url->password();
    out["host"] = url->host();
    out["hostname"] = url->hostname();
    out["port"] = url->port();
    out["pathname"] = url->pathname();
    out["search"] = url->search();
    out["hash"] = url->hash();
    out["origin"] = url->origin();
  }
  std::printf("%s\n", lumora::to_json_text(out).c_str());
  return url ? 0 : 1;
}
