/*
 * Turns the name suggested for a download into a single path component, then finds a variant that
 * is not taken. Cleaning walks the text one UTF-8 sequence at a time, trims the result and
 * shortens it to kDownloadNameBytes while keeping its ending. Numbering puts its mark before that
 * same ending, and the caller's `taken` decides which candidate is free. Nothing here touches the
 * disk or keeps state.
 */
#include "desktop/download_names.h"

namespace lumora::desktop {
namespace {

constexpr unsigned kMostNumbers = 999;
// An ending longer than this is part of the name, not a file type ("a.verylongpart").
constexpr std::size_t kEndingBytes = 12;

// Length of the valid UTF-8 sequence at `at`, 0 when it is not one.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  // Continuation bytes (0x80 to 0xBF) cannot lead, and 0xC0 and 0xC1 could only start overlong
  // forms, so these give 0, as does anything above 0xF4.
  const std::size_t length = lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  // Overlong three- and four-byte forms, surrogates, and points beyond Unicode.
  if (lead == 0xE0 && byte(at + 1) < 0xA0) return 0;
  if (lead == 0xED && byte(at + 1) >= 0xA0) return 0;
  if (lead == 0xF0 && byte(at + 1) < 0x90) return 0;
  if (lead == 0xF4 && byte(at + 1) >= 0x90) return 0;
  return length;
}

bool is_control(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return lead < 0x20 || lead == 0x7F;
  // C1 controls (U+0080..U+009F) and the line and paragraph separators.
  if (sequence.size() == 2) return lead == 0xC2 && static_cast<unsigned char>(sequence[1]) < 0xA0;
  return sequence == "\u2028" || sequence == "\u2029";
}

// Where the ending (".pdf") starts, or npos when the name has none.
std::size_t ending_at(std::string_view name) {
  // Only the last dot counts: "a.tar.gz" gives ".gz". A leading dot starts no ending, and the
  // length limit includes the dot.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kEndingBytes) return std::string_view::npos;
  return dot;
}

// At most `bytes` of `text`, never cutting a character.
std::string_view cut(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte left out; while it continues a character, that character is
  // dropped whole. Cutting "aé" to 2 bytes gives "a".
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string trimmed(std::string text) {
  const auto trim = [](char c) { return c == '.' || c == ' '; };
  std::size_t begin = 0;
  while (begin < text.size() && trim(text[begin])) ++begin;
  std::size_t end = text.size();
  while (end > begin && trim(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
  std::string clean;
  for (std::size_t at = 0; at < suggested.size();) {
    const std::size_t length = sequence_length(suggested, at);
    if (length == 0) {
      // Only the one bad byte is replaced, so valid characters right after it survive.
      clean += '_';
      ++at;
      continue;
    }
    const std::string_view sequence = suggested.substr(at, length);
    at += length;
    if (sequence == "/" || sequence == "\\") clean += '_';
    else if (is_control(sequence)) clean += ' ';
    else clean += sequence;
  }
  // Trimming follows the replacements, so control characters at either end vanish too: "../x"
  // becomes ".._x", then "_x".
  std::string name = trimmed(std::move(clean));
  if (name.size() > kDownloadNameBytes) {
    const std::size_t dot = ending_at(name);
    const std::string ending = dot == std::string::npos ? "" : name.substr(dot);
    // The stem alone gives up bytes, and is trimmed again because the cut may leave a space or dot
    // before the ending.
    name = trimmed(std::string(cut(name.substr(0, dot), kDownloadNameBytes - ending.size()))) + ending;
  }
  return name.empty() || name.front() == '.' ? "download" : name;
}

// Zero means the plain name; "a.pdf" with 2 gives "a (2).pdf".
std::string numbered_download_name(std::string_view name, unsigned number) {
  if (number == 0) return std::string(name);
  const std::size_t dot = ending_at(name);
  const std::string mark = " (" + std::to_string(number) + ")";
  if (dot == std::string_view::npos) return std::string(name) + mark;
  return std::string(name.substr(0, dot)) + mark + std::string(name.substr(dot));
}

std::optional<std::string> free_download_name(std::string_view name,
                                              const std::function<bool(const std::string&)>& taken) {
  // Tries the unnumbered name first, then 1 to 999; nullopt when all are taken.
  for (unsigned number = 0; number <= kMostNumbers; ++number) {
    std::string candidate = numbered_download_name(name, number);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace lumora::desktop
