#include "platform/LargeBuffers.h"

#include <sys/mman.h>

#include <cstdint>

namespace wctp {

namespace {

constexpr std::uintptr_t LargePage = 2u * 1024u * 1024u;
// The smallest page: what lies between a buffer's end and the large page boundary within it
// belongs to the buffer's own allocation (the allocator's header, the string's terminator).
constexpr std::uintptr_t SmallPage = 4096;
// More than the allocator's header and a string's terminator take beside the capacity.
constexpr std::size_t AllocationOverhead = 64;
// MADV_COLLAPSE (Linux 6.1), which the C library's headers may not name yet; older systems
// refuse it, and nothing changes.
#ifdef MADV_COLLAPSE
constexpr int CollapseIntoLargePages = MADV_COLLAPSE;
#else
constexpr int CollapseIntoLargePages = 25;
#endif

std::uintptr_t roundDown(std::uintptr_t at) {
  return at & ~(LargePage - 1);
}

std::uintptr_t roundUp(std::uintptr_t at) {
  return roundDown(at + LargePage - 1);
}

}  // namespace

std::size_t largeBufferCapacity(std::size_t size) {
  if (size < LargePage) return size;
  return roundUp(size + AllocationOverhead) - AllocationOverhead;
}

void preferLargePages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const auto end = begin + size;
  const auto first = begin - roundDown(begin) < SmallPage ? roundDown(begin) : roundUp(begin);
  const auto last = roundUp(end) - end < SmallPage ? roundUp(end) : roundDown(end);
  if (last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  // The allocator wrote its header before the advice, which left the first large page to small
  // pages: it is made one large page now, rather than faulted in 4 KiB at a time.
  if (first < begin) ::madvise(reinterpret_cast<void*>(first), LargePage, CollapseIntoLargePages);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace wctp
