#include "platform/LargeBuffers.h"

#include <sys/mman.h>

#include <cstdint>

namespace wctp {

void preferLargePages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t LargePage = 2u * 1024u * 1024u;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const auto first = (begin + LargePage - 1) & ~(LargePage - 1);
  const auto last = (begin + size) & ~(LargePage - 1);
  if (last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace wctp
