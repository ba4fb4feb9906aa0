/*
 * Turns name and value pairs into one form-urlencoded string. encode_form walks the fields in
 * order, and append_encoded escapes each text byte by byte onto the shared output.
 */
#include "net/http.h"

namespace lumora::net {
namespace {

// The application/x-www-form-urlencoded byte set: everything except ASCII alphanumerics
// and "*-._" is percent-encoded, and space becomes "+".
void append_encoded(std::string& out, const std::string& text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Unsigned, so that 0xC3 splits into the digit indexes 12 and 3 ("%C3") and never into a
  // negative index.
  for (unsigned char c : text) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                c == '*' || c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0F]);
    }
  }
}

}  // namespace

std::string encode_form(const std::vector<FormField>& fields) {
  std::string out;
  for (const auto& field : fields) {
    if (!out.empty()) out.push_back('&');
    append_encoded(out, field.name);
    out.push_back('=');
    append_encoded(out, field.value);
  }
  return out;
}

}  // namespace lumora::net
