#include "platform/platform.h"

namespace lumora::platform {

// Windows hands out large pages only to accounts granted the lock-memory privilege, which
// a desktop user does not have: heap memory it is.
PageBuffer allocate_page_buffer(std::size_t bytes) { return PageBuffer(new std::uint8_t[bytes], PageBufferRelease{}); }

void PageBufferRelease::operator()(std::uint8_t* memory) const noexcept { delete[] memory; }

}  // namespace lumora::platform
