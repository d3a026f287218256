#include "varnel/runtime/PageMemory.h"

#include <windows.h>

#include <cstring>

namespace varnel {

void* MapPages(size_t length) noexcept {
  return VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

// The system cannot move pages to a larger range, so the bytes are copied; growth is geometric,
// which keeps the copying to a constant share of what is written.
void* ResizePages(void* block, size_t oldLength, size_t newLength) noexcept {
  void* moved = MapPages(newLength);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, oldLength < newLength ? oldLength : newLength);
  UnmapPages(block, oldLength);
  return moved;
}

void UnmapPages(void* block, size_t /*length*/) noexcept { VirtualFree(block, 0, MEM_RELEASE); }

// Large pages need a privilege that programs do not have by default: no advice to give.
void AdviseHugePages(void* /*block*/, int64_t /*length*/) noexcept {}

}  // namespace varnel
