/*
 * A plain substring search for secrets in a folder tree. forms_of turns the secrets into the
 * distinct texts they could appear as, and scan_for_secrets walks the tree once, looking for those
 * texts first in an entry's relative path and then in its contents. Hits are built from the
 * secret's kind, the form and the path.
 */
#include "tests/e2e/secret_scan.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/encoding.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

struct Form {
  // Points into the caller's vector, which must stay unchanged while the forms are in use.
  const Secret* secret;
  std::string name;  // "raw", "hex", "base64"
  std::string text;
};

std::vector<Form> forms_of(const std::vector<Secret>& secrets) {
  std::vector<Form> forms;
  for (const auto& secret : secrets) {
    // An empty text is found in every string, so it would report a hit everywhere.
    if (secret.bytes.empty()) continue;
    const auto bytes = as_bytes(secret.bytes);
    forms.push_back({&secret, "raw", secret.bytes});
    forms.push_back({&secret, "hex", to_hex(bytes)});
    // Base64 of the bytes, without the padding that depends on where the text ends.
    std::string base64 = encode_base64(bytes);
    while (!base64.empty() && base64.back() == '=') base64.pop_back();
    // Unpadded, 12 bytes give 16 characters and 11 give 15, so secrets under 12 bytes have no
    // Base64 form.
    if (base64.size() >= 16) forms.push_back({&secret, "base64", base64});
  }
  // The same text twice (a hex secret's raw form is its own text) is searched once.
  std::sort(forms.begin(), forms.end(), [](const Form& a, const Form& b) { return a.text < b.text; });
  // unique drops only neighbours, hence the sort by text first.
  forms.erase(std::unique(forms.begin(), forms.end(), [](const Form& a, const Form& b) { return a.text == b.text; }),
              forms.end());
  return forms;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

SecretScan scan_for_secrets(const fs::path& root, const std::vector<Secret>& secrets,
                            const std::vector<std::string>& skip) {
  SecretScan scan;
  const auto forms = forms_of(secrets);
  scan.secrets = static_cast<int>(forms.size());
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const fs::path relative = it->path().lexically_relative(root);
    const std::string name = relative.string();
    // Only top-level entries are matched: skipping "home" leaves "screens/home" in the search.
    // Without disable_recursion_pending the walk would still descend into the skipped folder.
    if (it.depth() == 0 && std::find(skip.begin(), skip.end(), name) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    // Counted and searched before the file test below, so folder names are covered too.
    ++scan.names;
    for (const auto& form : forms)
      if (contains(name, form.text)) scan.hits.push_back(form.secret->kind + " (" + form.name + ") in the name " + name);
    if (!it->is_regular_file() || it->path().extension() == ".png") continue;
    ++scan.files;
    const std::string text = read_all(it->path());
    const bool report = it->path().filename() == "reports.jsonl";
    for (const auto& form : forms) {
      // The exemption covers only the contents of reports.jsonl; the same secret in another file
      // is still a hit.
      if (report && form.secret->page_may_report) continue;
      if (contains(text, form.text)) scan.hits.push_back(form.secret->kind + " (" + form.name + ") in " + name);
    }
  }
  return scan;
}

}  // namespace lumora::e2e
