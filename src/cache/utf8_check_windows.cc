// The bulk UTF-8 check of JSON text on Windows: simdjson is not cross-built for the Windows
// build, so the byte-by-byte check answers, the same answer at a lower speed.

#include "cache/text.h"

namespace lumora::cache {

bool is_well_formed_utf8(std::string_view text) { return is_valid_utf8(text); }

}  // namespace lumora::cache
