// The bulk UTF-8 check of JSON text (json_check.cc) with simdjson; utf8_check_windows.cc
// has the Windows one.

#include <simdjson.h>

#include "cache/text.h"

namespace lumora::cache {

// A byte that is not well-formed UTF-8 can only sit in a string, where it is refused, or
// outside one, where no token may hold it: either way the text is refused. Checking that
// in bulk, at many bytes per cycle, lets the syntax scan skip string contents without
// decoding them.
bool is_well_formed_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

}  // namespace lumora::cache
