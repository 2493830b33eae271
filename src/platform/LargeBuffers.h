// Large buffers filled once from the network: an answer or a post of many megabytes.
#pragma once

#include <cstddef>

namespace wctp {

/// Asks the system to back the whole 2 MiB pages inside [data, data + size) with large pages,
/// so that filling a buffer of many megabytes takes a few page faults instead of thousands.
/// Only a hint: where the system has no such pages, or the range holds none, nothing changes.
void preferLargePages(void* data, std::size_t size);

}  // namespace wctp
