#pragma once
// application/x-www-form-urlencoded, as the URL Standard defines it: the sign-in URL's
// parameters are written with it and the loopback callback's query is read with it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Name/value pairs in input order, duplicates kept. "+" reads as a space, %XX as its byte,
// and ill-formed UTF-8 (after decoding) as U+FFFD. Empty sequences between "&" are skipped;
// a sequence without "=" is a name with an empty value.
FormPairs parse_form(std::string_view input);

// "name=value" pairs joined with "&"; every byte outside the form-urlencoded safe set is
// percent-encoded, spaces as "+". REQUIRES: names and values are UTF-8 (ill-formed
// sequences are written as U+FFFD).
std::string serialize_form(const FormPairs& pairs);

}  // namespace lumora
