#include <sys/mman.h>

#include <cstdint>

#include "platform/platform.h"

namespace lumora::platform {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

}  // namespace

PageBuffer allocate_page_buffer(std::size_t bytes) {
  // Small buffers gain nothing from a mapping of their own.
  if (bytes >= kHugePage) {
    const std::size_t length = round_up(bytes, kHugePage);
    // One huge page more than needed, so an aligned stretch of `length` lies inside; the
    // rest is given back at once.
    void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) {
      auto* start = static_cast<std::uint8_t*>(mapped);
      auto* aligned = reinterpret_cast<std::uint8_t*>(round_up(reinterpret_cast<std::uintptr_t>(start), kHugePage));
      if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
      const std::size_t tail = static_cast<std::size_t>(start + length + kHugePage - (aligned + length));
      if (tail > 0) ::munmap(aligned + length, tail);
      // Only advice: where the kernel keeps huge pages for nobody, the buffer works in 4 KiB.
      (void)::madvise(aligned, length, MADV_HUGEPAGE);
      return PageBuffer(aligned, PageBufferRelease{length});
    }
  }
  return PageBuffer(new std::uint8_t[bytes], PageBufferRelease{});
}

void PageBufferRelease::operator()(std::uint8_t* memory) const noexcept {
  if (memory == nullptr) return;
  if (mapped_bytes == 0) {
    delete[] memory;
  } else {
    ::munmap(memory, mapped_bytes);
  }
}

}  // namespace lumora::platform
