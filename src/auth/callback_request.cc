// Deciding one callback request. Only a GET of "/callback" carrying this attempt's state
// can end the wait; everything else is answered by the caller and ignored.
#include <cstdint>
#include <vector>

#include "auth/callback_listener.h"
#include "core/encoding.h"
#include "url/form.h"
#include "url/url.h"

namespace lumora::auth {
namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
  while (i < text.size()) {
    const std::uint8_t lead = byte(i);
    std::size_t extra = 0;
    // Bounds of the first continuation byte only; later ones take the full 0x80 to 0xBF. The bytes
    // E0 80 80 fail because low is 0xA0 after E0, which shuts out an overlong form.
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of the
    // text is refused before byte() could read past it. With C3 as the last of 5 bytes, 4 + 1 >= 5
    // returns false.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const std::uint8_t next = byte(i + k);
      const std::uint8_t lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (next < lo || next > hi) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Unicode White_Space, the separator of the request line's tokens.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// REQUIRES: text is well-formed UTF-8.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  // npos means that no token is open, so a run of separators yields no empty token.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. C2 A0 gives 2, then (2 << 6) | 0x20 = 0xA0, a separator.
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) tokens.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

// Inspects every byte, so the time taken says nothing about where a guess went wrong.
bool same_state(std::string_view received, std::string_view expected) {
  // The loop below indexes both views by one counter, so the sizes must match first.
  if (received.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < received.size(); ++i)
    difference |= static_cast<unsigned char>(received[i] ^ expected[i]);
  return difference == 0;
}

}  // namespace

// An empty result tells serve() to answer this connection and keep waiting; a value ends the wait.
std::optional<CallbackOutcome> decide_callback_request(std::string_view received, std::string_view expected_state) {
  // Comes before the split, which reads continuation bytes without checking bounds.
  if (!is_utf8(received)) return std::nullopt;
  if (received.empty()) return std::nullopt;
  std::string_view line = received.substr(0, received.find('\n'));
  if (line.size() < received.size() && line.ends_with('\r')) line.remove_suffix(1);

  const auto tokens = split_white_space(line);
  // The third token must be there but is not compared. The leading slash keeps the target from
  // extending the host it is appended to below.
  if (tokens.size() != 3 || tokens[0] != "GET" || !tokens[1].starts_with('/')) return std::nullopt;

  std::string address = "http://127.0.0.1";
  address += tokens[1];
  const auto url = parse_url(address);
  if (!url || url->pathname() != "/callback") return std::nullopt;

  std::optional<std::string> state, status, code;
  if (url->has_query()) {
    for (auto& [name, value] : parse_form(url->query())) {
      auto* slot = name == "state" ? &state : name == "status" ? &status : name == "code" ? &code : nullptr;
      // The first value of a repeated name wins: state=a&state=b is judged by a.
      if (slot && !*slot) *slot = std::move(value);
    }
  }
  // Checked before status, so that not even an error report counts without the attempt's state.
  if (!state || !same_state(*state, expected_state)) return std::nullopt;
  if (!status) return std::nullopt;
  if (*status == "not_logged_in") return CallbackOutcome{NotSignedIn{}};
  if (*status == "ready") {
    // A ready status with a missing or malformed code does not end the wait; a later request still
    // can.
    if (code && is_lower_hex(*code, 64)) return CallbackOutcome{CallbackCode{std::move(*code)}};
    return std::nullopt;
  }
  if (*status == "error") return CallbackOutcome{CallbackFailure::BrowserError};
  return std::nullopt;
}

}  // namespace lumora::auth
