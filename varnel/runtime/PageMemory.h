#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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
// Gives the whole pages inside the `length` bytes at `block` back to the system; they stay in the
// block and read as zero when next touched. Freeing a large block's pages costs about a third of
// what faulting them in did: calls for parts of a block, from several threads at once, share that
// out where a single unmapping would do it all on one thread.
void ReleasePages(void* block, int64_t length) noexcept;

// Offers the whole pages of the `length` bytes at `block` to the kernel for transparent huge
// pages, where it gives them only on request: first touch of fresh pages costs more than filling
// them. Huge pages go only where an aligned 2 MiB lies wholly inside the advised part, so the
// advice pays off for blocks of several huge pages. Only advice: a kernel without transparent
// huge pages ignores it, and so does a system without the call.
void AdviseHugePages(void* block, int64_t length) noexcept;

// Whether a large block filled from fresh memory is better off with huge pages on this system.
// Not where the kernel hands free blocks of a huge page or more back to a hypervisor soon after
// they are freed (free page reporting at an order up to a huge page's): there a fresh huge page is
// one the host has to back again, and on the virtual machines we run on that cost eight times
// what the 512 small pages in its place cost (1 GiB filled in 2.2 s instead of 0.3 s, small pages
// being taken first from the free fragments that are never handed back). Read once; true where
// the system says nothing.
bool HugePagesPay() noexcept;

namespace detail {

// HugePagesPay's rule for the text of Linux's page_reporting_order parameter (empty when the
// system has none) and the system's page size.
bool HugePagesPayAtReportingOrder(std::string_view order, int64_t pageSize) noexcept;

}  // namespace detail

// Has the system fault in the pages of the `length` bytes at `block` (page-aligned) as a write to
// each would, without changing a byte, in one call; false when the system has no such call (the
// caller then touches the pages itself). POSIX asks the kernel to populate the range (Linux 5.14
// and later); Windows has no call that does this for fresh committed pages.
bool PopulatePages(void* block, size_t length) noexcept;

}  // namespace varnel
