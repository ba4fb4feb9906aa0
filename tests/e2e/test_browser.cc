#include "tests/e2e/test_browser.h"

#include <fstream>

namespace lumora::e2e {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> files_with_extension(const fs::path& artifacts, const std::string& extension) {
  std::vector<std::string> contents;
  for (const auto& entry : fs::directory_iterator(artifacts)) {
    if (entry.path().extension() != extension) continue;
    std::ifstream in(entry.path());
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return contents;
}

}  // namespace

// The browser the desktop opens: headless Chromium that loads the address, follows the
// sign-in page to the loopback callback and writes the final page's DOM beside the
// artifacts. Its own profile per launch, so two attempts never share a browser.
void register_test_browser(const fs::path& data_home, const fs::path& artifacts) {
  const fs::path applications = data_home / "applications";
  const fs::path config_home = data_home.parent_path().parent_path() / ".config";
  fs::create_directories(applications);
  fs::create_directories(config_home);
  const fs::path script = data_home / "test-browser.sh";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "out=\"" << artifacts.string() << "/browser-$$\"\n"
        << "spki=$(openssl x509 -in '" << LUMORA_E2E_DEV_CERT
        << "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)\n"
        << "sandbox=\"\"; [ \"$(id -u)\" = 0 ] && sandbox=--no-sandbox\n"
        << "echo \"$1\" > \"$out.url\"\n"
        // Chromium prints the final page's DOM but does not always exit after it: end its
        // whole process group once the page is out (or after a minute).
        << "setsid chromium --headless=new $sandbox --user-data-dir=\"$HOME/browser-$$\" "
           "--ignore-certificate-errors-spki-list=\"$spki\" --dump-dom \"$1\" > \"$out.dom\" 2> \"$out.log\" &\n"
        << "browser=$!\n"
        << "for i in $(seq 600); do grep -q '</html>' \"$out.dom\" && break; kill -0 $browser 2>/dev/null || break; "
           "sleep 0.1; done\n"
        << "kill -TERM -- -$browser 2>/dev/null; sleep 1; kill -KILL -- -$browser 2>/dev/null\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(applications / "lumora-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test Browser\nNoDisplay=true\n"
      << "Exec=" << script.string() << " %u\n"
      << "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
  const std::string defaults =
      "[Default Applications]\n"
      "x-scheme-handler/https=lumora-test-browser.desktop\n"
      "x-scheme-handler/http=lumora-test-browser.desktop\n";
  std::ofstream(config_home / "mimeapps.list") << defaults;
  std::ofstream(applications / "mimeapps.list") << defaults;
}

std::vector<std::string> browser_pages(const fs::path& artifacts) { return files_with_extension(artifacts, ".dom"); }

std::vector<std::string> browser_addresses(const fs::path& artifacts) {
  auto addresses = files_with_extension(artifacts, ".url");
  for (auto& address : addresses)
    while (!address.empty() && address.back() == '\n') address.pop_back();
  return addresses;
}

}  // namespace lumora::e2e
