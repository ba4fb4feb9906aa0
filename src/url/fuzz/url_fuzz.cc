// libFuzzer target: arbitrary bytes as input and base. Beyond "no crash, no sanitizer
// report", every successful parse must serialise to ASCII that parses back to itself, and
// form-urlencoded must read its own serialisation back as the same pairs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/form.h"
#include "url/url.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_url(const lumora::Url& url) {
  for (char c : url.href()) require(static_cast<unsigned char>(c) < 0x80);
  auto again = lumora::parse_url(url.href());
  require(again.has_value());
  require(again->href() == url.href());
  require(again->origin() == url.origin());
  require(again->host_kind() == url.host_kind());
  // Components are slices of the serialisation; computing them must not fail either.
  (void)(url.host().size() + url.pathname().size() + url.search().size() + url.hash().size());
}

}  // namespace

// Layout: byte 0 bit 0 = has a base; byte 1 = where the base starts, as a fraction of the rest.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool with_base = data[0] & 1;
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t split = with_base ? rest.size() * data[1] / 256 : rest.size();
  const std::string_view input = rest.substr(0, split);
  const std::string_view base_text = rest.substr(split);

  std::optional<lumora::Url> base;
  if (with_base) {
    base = lumora::parse_url(base_text);
    if (base) check_url(*base);
  }
  auto url = lumora::parse_url(input, base ? &*base : nullptr);
  if (url) check_url(*url);

  const lumora::FormPairs pairs = lumora::parse_form(input);
  require(lumora::parse_form(lumora::serialize_form(pairs)) == pairs);
  return 0;
}
