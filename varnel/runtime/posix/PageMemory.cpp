#include "varnel/runtime/PageMemory.h"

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

void AdviseHugePages(void* block, int64_t length) noexcept {
#ifdef MADV_HUGEPAGE
  // The call takes whole pages. A mapped block is advised whole: were it split into parts with
  // and without the advice, the system could no longer grow it in place.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (begin + page - 1) & ~(page - 1);
  const uintptr_t last =
      (begin + static_cast<uintptr_t>(std::max<int64_t>(length, 0))) & ~(page - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)block;
  (void)length;
#endif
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
