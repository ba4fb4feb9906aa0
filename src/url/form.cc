/*
 * Parsing splits the text at separators before decoding each piece, and writing encodes each piece
 * before adding separators, so an escaped "&" or "=" stays data.
 */
#include "url/form.h"

#include "url/percent.h"

namespace lumora {
namespace {

std::string decode_component(std::string_view text) {
  std::string plus_as_space(text);
  for (char& c : plus_as_space) {
    // Must precede percent-decoding: "a%2Bb+c" gives "a+b c", where the reverse order would lose
    // the escaped plus.
    if (c == '+') c = ' ';
  }
  return url_internal::to_valid_utf8(url_internal::percent_decode(plus_as_space));
}

}  // namespace

FormPairs parse_form(std::string_view input) {
  FormPairs pairs;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view sequence = input.substr(start, end - start);
    if (!sequence.empty()) {
      const std::size_t equals = sequence.find('=');
      // Only the first "=" splits, so "a=b=c" gives "a" and "b=c"; without one, npos takes the
      // whole sequence.
      const std::string_view name = sequence.substr(0, equals);
      const std::string_view value =
          equals == std::string_view::npos ? std::string_view() : sequence.substr(equals + 1);
      pairs.emplace_back(decode_component(name), decode_component(value));
    }
    start = end + 1;
  }
  return pairs;
}

std::string serialize_form(const FormPairs& pairs) {
  using url_internal::EncodeSet;
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even an empty pair writes "=", so out is empty only before the first pair.
    if (!out.empty()) out.push_back('&');
    out += url_internal::percent_encode(url_internal::to_valid_utf8(name), EncodeSet::FormUrlencoded, true);
    out.push_back('=');
    out += url_internal::percent_encode(url_internal::to_valid_utf8(value), EncodeSet::FormUrlencoded, true);
  }
  return out;
}

}  // namespace lumora
