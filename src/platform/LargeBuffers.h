// Large buffers filled once from the network: an answer or a post of many megabytes.
#pragma once

#include <cstddef>

namespace wctp {

/// The capacity to reserve for a buffer of size bytes: size itself below a large page (2 MiB);
/// from there a little more, so that the allocation spans whole large pages. The allocator maps
/// such an allocation on its own and the system places a mapping of whole large pages on their
/// boundary, so that none of the buffer is left to small pages.
std::size_t largeBufferCapacity(std::size_t size);

/// Asks the system to back the 2 MiB pages of [data, data + size) with large pages, so that
/// filling a buffer of many megabytes takes a few page faults instead of thousands. A large page
/// that the range covers all but the allocator's header of, within a small page of either end,
/// counts as well. Only a hint: where the system has no such pages, or the range holds none,
/// nothing changes.
void preferLargePages(void* data, std::size_t size);

}  // namespace wctp
