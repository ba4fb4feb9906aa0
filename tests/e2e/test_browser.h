#pragma once
// The desktop's default browser in an end-to-end session: headless Chromium registered as
// the https and http handler through the session's private XDG folders, as a desktop
// registers its browser, trusting the development certificate for this session only.

#include <filesystem>
#include <string>
#include <vector>

namespace lumora::e2e {

// Call from SessionOptions::prepare_data_home. Each launch loads the address it is given,
// follows redirects (the sign-in page to the loopback callback) and writes, beside the
// artifacts, the address as browser-<pid>.url and the final page's DOM as browser-<pid>.dom.
void register_test_browser(const std::filesystem::path& data_home, const std::filesystem::path& artifacts);

// The final pages the browser showed, one per launch.
std::vector<std::string> browser_pages(const std::filesystem::path& artifacts);
// The addresses the browser was launched with, one per launch.
std::vector<std::string> browser_addresses(const std::filesystem::path& artifacts);

}  // namespace lumora::e2e
