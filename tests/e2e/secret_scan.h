#pragma once
// The check every e2e session ends with: no log, report or file name it left behind holds a
// secret of the run (the native key, drop ids, the cache master key, the bytes of uploaded
// files), in the clear, as hex or as Base64. Hits name the secret's kind and the file, never
// the secret itself.

#include <filesystem>
#include <string>
#include <vector>

namespace lumora::e2e {

struct Secret {
  std::string kind;   // "native key", "drop id", "master key", "file contents"
  std::string bytes;  // raw bytes
  bool page_may_report = false;  // the page legitimately received it: reports are not searched
};

struct SecretScan {
  int secrets = 0;  // distinct forms searched for
  int files = 0;    // files whose contents were searched
  int names = 0;    // paths whose names were searched
  std::vector<std::string> hits;  // "<kind> (<form>) in <path relative to the root>"
};

// Searches every file under `root` except the folders in `skip` (relative names: product and
// service data, kept encrypted or stored by design) and the screenshots (binary images: only
// their names count). Each secret is looked for raw, as lowercase hex and as Base64.
SecretScan scan_for_secrets(const std::filesystem::path& root, const std::vector<Secret>& secrets,
                            const std::vector<std::string>& skip);

}  // namespace lumora::e2e
