#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel {

// Blocks of whole pages straight from the system, for buffers too large for the heap to grow
// cheaply. One implementation per system (runtime/posix/, runtime/windows/). Fresh pages read as
// zero. Nothing here raises: a failure gives nullptr.

// The size of a transparent huge page on the systems this runs on.
constexpr int64_t kHugePageSize = int64_t{2} << 20;

void* MapPages(size_t length) noexcept;
// Gives a block of `newLength` bytes holding the first `oldLength` bytes of `block`, which is gone
// afterwards unless the call fails. POSIX moves page-table entries (mremap), not bytes; Windows
// commits more of the block's reserved address space, and copies only a block that outgrows it.
void* ResizePages(void* block, size_t oldLength, size_t newLength) noexcept;
void UnmapPages(void* block, size_t length) noexcept;

// Offers the whole pages of the `length` bytes at `block` to the kernel for transparent huge
// pages, where it gives them only on request: first touch of fresh pages costs more than filling
// them. Huge pages go only where an aligned 2 MiB lies wholly inside the advised part, so the
// advice pays off for blocks of several huge pages. Only advice: a kernel without transparent
// huge pages ignores it, and so does a system without the call.
void AdviseHugePages(void* block, int64_t length) noexcept;

// Has the system fault in the pages of the `length` bytes at `block` (page-aligned) as a write to
// each would, without changing a byte, in one call; false when the system has no such call (the
// caller then touches the pages itself). POSIX asks the kernel to populate the range (Linux 5.14
// and later); Windows has no call that does this for fresh committed pages.
bool PopulatePages(void* block, size_t length) noexcept;

}  // namespace varnel
