#pragma once
// How Windows states a proxy choice (WinHTTP's and Internet Options' proxy list and bypass
// list), read as the proxy URIs platform.h promises. Included by proxy_windows.cc and its test.

#include <string>
#include <string_view>
#include <vector>

namespace lumora::platform::windows {

// The proxies a proxy list names for the https address `url`, unless the bypass list
// exempts its host. Lists hold entries separated by ';' or white space. A proxy entry is
// "host:port" (every scheme), "https=host:port" (this scheme only; "http=" and "ftp="
// entries concern others) or "socks=host:port" (SOCKS version 4, as Windows speaks it); a
// missing port is 80, Windows' default. A bypass entry is a host pattern with '*' wildcards
// (an optional scheme and port are ignored) or "<local>", every name without a dot.
// No proxy for the address gives {"direct://"}.
std::vector<std::string> proxies_from_lists(std::string_view url, std::string_view proxy_list,
                                            std::string_view bypass_list);

}  // namespace lumora::platform::windows
