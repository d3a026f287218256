#include "varnel/runtime/PageMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace varnel {

void* MapPages(size_t length) noexcept {
  void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void* ResizePages(void* block, size_t oldLength, size_t newLength) noexcept {
  void* moved = mremap(block, oldLength, newLength, MREMAP_MAYMOVE);
  return moved == MAP_FAILED ? nullptr : moved;
}

void UnmapPages(void* block, size_t length) noexcept { munmap(block, length); }

namespace {

// Applies `advice` to the whole pages inside the `length` bytes at `block`; the call takes whole
// pages only.
void AdviseWholePages(void* block, int64_t length, int advice) noexcept {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (begin + page - 1) & ~(page - 1);
  const uintptr_t last =
      (begin + static_cast<uintptr_t>(std::max<int64_t>(length, 0))) & ~(page - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, advice);
}

}  // namespace

void ReleasePages(void* block, int64_t length) noexcept {
  AdviseWholePages(block, length, MADV_DONTNEED);
}

void AdviseHugePages(void* block, int64_t length) noexcept {
#ifdef MADV_HUGEPAGE
  // A mapped block is advised whole: were it split into parts with and without the advice, the
  // system could no longer grow it in place.
  AdviseWholePages(block, length, MADV_HUGEPAGE);
#else
  (void)block;
  (void)length;
#endif
}

bool HugePagesPay() noexcept {
  static const bool pay = [] {
    // Set when a hypervisor's device has asked for free page reports; on Linux without the
    // feature the file is missing, and with it but no device the value is -1 (as unsigned).
    char text[32] = {};
    ssize_t length = 0;
    const int fd =
        open("/sys/module/page_reporting/parameters/page_reporting_order", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      length = std::max<ssize_t>(read(fd, text, sizeof text - 1), 0);
      close(fd);
    }
    return detail::HugePagesPayAtReportingOrder(std::string_view(text, static_cast<size_t>(length)),
                                                sysconf(_SC_PAGESIZE));
  }();
  return pay;
}

bool PopulatePages(void* block, size_t length) noexcept {
#ifdef MADV_POPULATE_WRITE
  return madvise(block, length, MADV_POPULATE_WRITE) == 0;
#else
  (void)block;
  (void)length;
  return false;
#endif
}

}  // namespace varnel
