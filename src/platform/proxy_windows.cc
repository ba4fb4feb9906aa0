// The user's proxy for an address, as WinHTTP reads it from Internet Options: automatic
// detection and a PAC script first, then the manual list with its exceptions.
#include "platform/proxy_windows.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>

#include "platform/platform.h"
#include "platform/windows_support.h"

namespace lumora::platform {
namespace windows {
namespace {

// The parameter is unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Splits on separators and drops empty pieces, so "a; b" gives "a" and "b" although ';' and the
// space are adjacent. The views point into `list`, which must outlive them.
std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < list.size()) {
    auto end = list.find_first_of("; \t\r\n", start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The host of an absolute URL, lower case, IPv6 brackets kept.
std::string host_of(std::string_view url) {
  auto separator = url.find("://");
  if (separator != std::string_view::npos) url.remove_prefix(separator + 3);
  // The path, query and fragment go first, so that an '@' or ':' inside them is not taken for user
  // information or a port.
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // An IPv6 literal ends at its bracket, not at its first colon: "[::1]:8443" gives "[::1]".
  if (!url.empty() && url.front() == '[') return lower(url.substr(0, url.find(']') + 1));
  return lower(url.substr(0, url.find(':')));
}

// Greedy matching that remembers only the last '*'. On a mismatch that star takes one more
// character and matching resumes behind it. With "*ab" and "aab", the star first takes nothing,
// 'b' fails against the second 'a', the star then takes the first 'a' and the rest matches. Letter
// case counts, so callers lower both sides.
bool glob_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// `host` must already be lower case, as host_of returns it; only the patterns are lowered here.
bool bypassed(const std::string& host, std::string_view bypass_list) {
  for (auto entry : entries(bypass_list)) {
    std::string pattern = lower(entry);
    if (pattern == "<local>") {
      // The colon test keeps IPv6 literals such as "[::1]", which have no dot either, from
      // counting as local names.
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    if (auto separator = pattern.find("://"); separator != std::string::npos) pattern.erase(0, separator + 3);
    if (pattern.empty() || pattern.front() != '[') {
      if (auto colon = pattern.find(':'); colon != std::string::npos) pattern.erase(colon);
    }
    if (glob_matches(pattern, host)) return true;
  }
  return false;
}

std::string with_scheme(std::string_view scheme, std::string_view address) {
  if (address.find("://") != std::string_view::npos) return std::string(address);
  std::string out = std::string(scheme) + "://" + std::string(address);
  auto closing = address.rfind(']');
  auto colon = address.rfind(':');
  bool has_port = colon != std::string_view::npos && (closing == std::string_view::npos || colon > closing);
  if (!has_port) out += ":80";
  return out;
}

}  // namespace

std::vector<std::string> proxies_from_lists(std::string_view url, std::string_view proxy_list,
                                            std::string_view bypass_list) {
  if (bypassed(host_of(url), bypass_list)) return {"direct://"};
  std::vector<std::string> secure, any, socks;
  for (auto entry : entries(proxy_list)) {
    auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      any.push_back(with_scheme("http", entry));
      continue;
    }
    const std::string scheme = lower(entry.substr(0, equals));
    const auto address = entry.substr(equals + 1);
    if (address.empty()) continue;
    // The key names the scheme of the requested address, not of the proxy, which is itself spoken
    // to over plain HTTP.
    if (scheme == "https") secure.push_back(with_scheme("http", address));
    if (scheme == "socks") socks.push_back(with_scheme("socks4", address));
  }
  for (auto* list : {&secure, &any, &socks})
    if (!list->empty()) return *list;
  return {"direct://"};
}

}  // namespace windows

namespace {

struct InternetHandle {
  HINTERNET handle = nullptr;
  ~InternetHandle() {
    if (handle) ::WinHttpCloseHandle(handle);
  }
};

// WinHTTP allocates these strings and leaves freeing them to the caller. The zeroed config makes
// the destructor harmless when the call fails.
struct UserSettings {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  ~UserSettings() {
    for (LPWSTR text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass})
      if (text) ::GlobalFree(text);
  }
};

// WinHTTP leaves absent strings null; they become empty lists here.
std::string text_of(LPCWSTR text) { return text ? windows::narrow(text) : std::string(); }

}  // namespace

// Tries automatic configuration if the user enabled it, and falls through to the manual list when
// the session cannot be opened or the lookup fails. A successful lookup is final, even when its
// answer is a direct connection.
std::expected<std::vector<std::string>, OsError> proxies_for(std::string_view url) {
  UserSettings settings;
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&settings.config)) {
    // No settings stored for this user: Windows connects directly.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{"direct://"};
    return std::unexpected(windows::last_error("read the proxy settings"));
  }
  const auto& config = settings.config;
  if (config.fAutoDetect || config.lpszAutoConfigUrl) {
    InternetHandle session{::WinHttpOpen(L"Lumora", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0)};
    if (session.handle) {
      // Bounded: a PAC server that does not answer must not hold requests for long.
      ::WinHttpSetTimeouts(session.handle, 5000, 5000, 5000, 5000);
      WINHTTP_AUTOPROXY_OPTIONS options{};
      if (config.lpszAutoConfigUrl) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        // Borrowed from `settings`, which stays alive until the function returns.
        options.lpszAutoConfigUrl = config.lpszAutoConfigUrl;
      }
      // Detection and a configured script address can both be enabled, so the flags are combined
      // in one lookup.
      if (config.fAutoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      }
      options.fAutoLogonIfChallenged = TRUE;
      WINHTTP_PROXY_INFO info{};
      const std::wstring address = windows::widen(url);
      if (::WinHttpGetProxyForUrl(session.handle, address.c_str(), &options, &info)) {
        // Copied before the originals are freed below; `info` has no owner that would release
        // them.
        const std::string proxy = text_of(info.lpszProxy);
        const std::string bypass = text_of(info.lpszProxyBypass);
        const bool named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        if (info.lpszProxy) ::GlobalFree(info.lpszProxy);
        if (info.lpszProxyBypass) ::GlobalFree(info.lpszProxyBypass);
        if (!named || proxy.empty()) return std::vector<std::string>{"direct://"};
        return windows::proxies_from_lists(url, proxy, bypass);
      }
    }
    // No script found or it failed: the manual settings, as Windows itself falls back.
  }
  if (!config.lpszProxy) return std::vector<std::string>{"direct://"};
  return windows::proxies_from_lists(url, text_of(config.lpszProxy), text_of(config.lpszProxyBypass));
}

}  // namespace lumora::platform
