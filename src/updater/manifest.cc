/*
 * Turns the text of an update manifest into an UpdateDescriptor and decides whether one version is
 * newer than another. read_manifest validates the version and optional members first, then picks
 * the object that describes the package and lets read_package check it. The first problem found
 * ends the reading with its error.
 */
#include "updater/manifest.h"

#include "core/json.h"
#include "core/check.h"
#include "url/url.h"

namespace lumora::updater {
namespace {

struct Package {
  std::string url;
  std::string signature;
};

std::expected<Package, ManifestError> read_package(const Json& object) {
  if (!object.is_object()) return std::unexpected(ManifestError::BadMember);
  RecordReader reader(object);
  auto url = reader.string("url");
  auto signature = reader.string("signature");
  if (!url || !signature) return std::unexpected(ManifestError::BadMember);
  auto parsed = parse_url(*url);
  if (!parsed || parsed->scheme() != "https") return std::unexpected(ManifestError::BadPackageUrl);
  // Keeps the address as the parser writes it, so later code uses the form whose scheme was
  // checked.
  return Package{parsed->href(), std::move(*signature)};
}

}  // namespace

std::expected<UpdateDescriptor, ManifestError> read_manifest(std::string_view text) {
  auto record = parse_json_record(text);
  if (!record) return std::unexpected(ManifestError::NotJson);
  RecordReader reader(*record);

  UpdateDescriptor descriptor;
  auto version = reader.string("version");
  if (!version || !parse_version(*version)) return std::unexpected(ManifestError::BadVersion);
  descriptor.version = std::move(*version);
  auto notes = reader.optional_string("notes");
  auto pub_date = reader.optional_string("pub_date");
  if (!notes || !pub_date) return std::unexpected(ManifestError::BadMember);
  descriptor.notes = std::move(*notes);
  descriptor.pub_date = std::move(*pub_date);

  const Json* package = nullptr;
  if (record->contains("platforms")) {
    const Json& platforms = (*record)["platforms"];
    if (!platforms.is_object()) return std::unexpected(ManifestError::BadMember);
    // An entry for this platform wins over a url and signature at the top level.
    if (auto entry = platforms.find(kPlatformKey); entry != platforms.end()) package = &*entry;
  }
  if (!package) {
    // Having just one of the two members passes here and fails in read_package as BadMember;
    // NoPackage means that neither is present.
    if (!record->contains("url") && !record->contains("signature")) return std::unexpected(ManifestError::NoPackage);
    package = &*record;
  }
  auto read = read_package(*package);
  if (!read) return std::unexpected(read.error());
  descriptor.url = std::move(read->url);
  descriptor.signature = std::move(read->signature);
  return descriptor;
}

// REQUIRES: both versions parse. Equal precedence is not newer, so 2.1.0 is not offered to a
// running 2.1.0.
bool is_newer(std::string_view candidate, std::string_view running) {
  auto a = parse_version(candidate);
  auto b = parse_version(running);
  LUMORA_CHECK(a && b);
  return compare_precedence(*a, *b) > 0;
}

}  // namespace lumora::updater
