// Large buffers filled once from the network: an answer or a post of many megabytes.
#pragma once

#include <cstddef>

namespace wctp {

/// Asks the system to back the whole 2 MiB pages inside [data, data + size) with large pages,
/// so that filling a buffer of many megabytes takes a few page faults instead of thousands.
/// Only a hint: where the system has no such pages, or the range holds none, nothing changes.
void preferLargePages(void* data, std::size_t size);

/// Asks the allocator of the process to keep the storage of buffers up to 32 MiB for reuse once
/// they are freed, up to 64 MiB of it, rather than hand it back to the system each time: a
/// server that reads one large post after another then reads each into storage that is already
/// there, without faulting fresh pages in. For a process that serves; a C library without
/// such settings keeps its own ways.
void keepLargeBuffersForReuse();

}  // namespace wctp
