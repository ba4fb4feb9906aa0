#pragma once
// The one reading of a page address that every page check uses: the host's permission
// check, its navigation-race check and the command origin guard all classify through
// classify_page_address, so their rules cannot drift apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::host {

// The parts of an address that the checks compare: scheme, host and port after WHATWG
// parsing (scheme and domain lower-cased, default ports filled in for special schemes).
struct PageOrigin {
  std::string scheme;                 // without the ':'
  std::string host;                   // empty when the address has none
  std::optional<std::uint16_t> port;  // explicit port, else the scheme's default, else none
};

// nullopt when the address does not parse as an absolute URL.
std::optional<PageOrigin> page_origin(std::string_view address);

enum class PageKind {
  Local,       // the custom asset scheme, host "localhost", any port (the embedded pages)
  Service,     // https, exactly the service host (no sub-domain, no trailing dot), the service port
  Foreign,     // parses, but is neither of the above (including addresses without a host)
  Unreadable,  // does not parse as an absolute URL
};

// Pure: depends on the address and the compiled-in origins only.
PageKind classify_page_address(std::string_view address);

// The navigation race: a call that a document sent just before the web view moved on is
// judged by the view's current address, so it must come from the same kind of page as
// the one the view now shows. True when the two disagree (the call is then refused).
// `calling_document` is the address the calling document reported with its call.
bool page_changed_during_call(std::string_view view_address, std::string_view calling_document);

}  // namespace lumora::host
