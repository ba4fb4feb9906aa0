// Reads the Version field of a Debian package: ar archive -> control.tar[.gz] -> ./control.
// Every length comes from the package and is checked against what is really there before
// it is used; nothing is written anywhere.
#include <zlib.h>

#include <algorithm>
#include <charconv>

#include "updater/package_version.h"

namespace lumora::updater {
namespace {

constexpr std::string_view kArMagic = "!<arch>\n";
constexpr std::size_t kArHeader = 60;
constexpr std::size_t kTarBlock = 512;
// A control archive holds a few small text files; a larger one is not ours.
constexpr std::size_t kMaxControlBytes = 4 << 20;

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string_view trim(std::string_view text, std::string_view space = " \t") {
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A number in `base` filling a field, padded by spaces or NULs; nullopt for anything else.
std::optional<std::size_t> field_number(std::string_view field, int base) {
  field = trim(field, std::string_view(" \0", 2));
  if (field.empty()) return std::nullopt;
  std::size_t value = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value, base);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

struct Member {
  std::string_view name;
  std::span<const std::uint8_t> data;
};

// The ar members in order, or nullopt when the archive is malformed.
class ArReader {
 public:
  explicit ArReader(std::span<const std::uint8_t> archive) : rest_(archive) {
    ok_ = text_of(rest_).starts_with(kArMagic);
    if (ok_) rest_ = rest_.subspan(kArMagic.size());
  }
  std::optional<Member> next() {
    if (!ok_ || rest_.size() < kArHeader) return std::nullopt;
    const std::string_view header = text_of(rest_.first(kArHeader));
    if (header.substr(58, 2) != "`\n") return std::nullopt;
    auto size = field_number(header.substr(48, 10), 10);
    if (!size || *size > rest_.size() - kArHeader) return std::nullopt;
    std::string_view name = trim(header.substr(0, 16), " ");
    if (name.ends_with('/')) name.remove_suffix(1);  // GNU ar ends names with a slash
    Member member{name, rest_.subspan(kArHeader, *size)};
    const std::size_t padded = std::min(rest_.size(), kArHeader + *size + (*size % 2));
    rest_ = rest_.subspan(padded);
    return member;
  }

 private:
  std::span<const std::uint8_t> rest_;
  bool ok_ = false;
};

std::optional<std::string> gunzip(std::span<const std::uint8_t> compressed) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(std::min<std::size_t>(compressed.size(), UINT32_MAX));
  std::string out;
  int status = Z_OK;
  while (status == Z_OK) {
    if (out.size() >= kMaxControlBytes) break;
    const std::size_t before = out.size();
    out.resize(std::min(kMaxControlBytes, before + 64 * 1024));
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = static_cast<uInt>(out.size() - before);
    status = inflate(&stream, Z_NO_FLUSH);
    out.resize(out.size() - stream.avail_out);
  }
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

// The file "control" (or "./control") of a tar archive.
std::optional<std::string_view> tar_control_file(std::string_view tar) {
  while (tar.size() >= kTarBlock) {
    const std::string_view header = tar.substr(0, kTarBlock);
    if (header.find_first_not_of('\0') == std::string_view::npos) return std::nullopt;  // the end
    auto size = field_number(header.substr(124, 12), 8);
    if (!size || *size > tar.size() - kTarBlock) return std::nullopt;
    std::string_view name = header.substr(0, 100);
    name = name.substr(0, name.find('\0'));
    if (name.starts_with("./")) name.remove_prefix(2);
    const char type = header[156];
    if (name == "control" && (type == '0' || type == '\0')) return tar.substr(kTarBlock, *size);
    const std::size_t blocks = (*size + kTarBlock - 1) / kTarBlock;
    tar.remove_prefix(std::min(tar.size(), kTarBlock * (1 + blocks)));
  }
  return std::nullopt;
}

// The one Version field of a control file; a repeated or empty field is no version.
std::optional<std::string> control_version(std::string_view control) {
  std::optional<std::string> version;
  while (!control.empty()) {
    const std::size_t end = control.find('\n');
    std::string_view line = control.substr(0, end);
    control = end == std::string_view::npos ? std::string_view() : control.substr(end + 1);
    if (!line.starts_with("Version:")) continue;
    if (version) return std::nullopt;
    version = std::string(trim(line.substr(8)));
    if (version->empty()) return std::nullopt;
  }
  return version;
}

}  // namespace

std::optional<std::string> debian_package_version(std::span<const std::uint8_t> package) {
  ArReader archive(package);
  auto format = archive.next();
  if (!format || format->name != "debian-binary" || !text_of(format->data).starts_with("2.")) return std::nullopt;
  auto control = archive.next();
  if (!control) return std::nullopt;
  std::string unpacked;
  std::string_view tar;
  if (control->name == "control.tar.gz") {
    auto inflated = gunzip(control->data);
    if (!inflated) return std::nullopt;
    unpacked = std::move(*inflated);
    tar = unpacked;
  } else if (control->name == "control.tar" && control->data.size() <= kMaxControlBytes) {
    tar = text_of(control->data);
  } else {
    return std::nullopt;
  }
  auto file = tar_control_file(tar);
  if (!file) return std::nullopt;
  return control_version(*file);
}

bool package_version_matches(std::span<const std::uint8_t> package, std::string_view version) {
  auto own = debian_package_version(package);
  return own && *own == version;
}

}  // namespace lumora::updater
