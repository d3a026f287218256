#include "varnel/runtime/PageMemory.h"

#include <windows.h>

#include <cstring>

namespace varnel {
namespace {

// Address space is reserved well beyond what is first asked for, and pages are committed as the
// block grows into it, so that most growth happens in place, without copying, as mremap does on
// Linux. Reserved space costs no memory; 64-bit programs have terabytes of it.
constexpr size_t kReserveFactor = 16;

// Commits the pages up to `newLength` when the block's own reservation reaches that far.
bool GrowInPlace(void* block, size_t oldLength, size_t newLength) noexcept {
  MEMORY_BASIC_INFORMATION beyond{};
  char* end = static_cast<char*>(block) + oldLength;
  if (VirtualQuery(end, &beyond, sizeof beyond) == 0) return false;
  if (beyond.AllocationBase != block || beyond.State != MEM_RESERVE ||
      beyond.RegionSize < newLength - oldLength) {
    return false;
  }
  return VirtualAlloc(end, newLength - oldLength, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

}  // namespace

void* MapPages(size_t length) noexcept {
  const size_t reserve = length < SIZE_MAX / kReserveFactor ? length * kReserveFactor : length;
  void* block = VirtualAlloc(nullptr, reserve, MEM_RESERVE, PAGE_NOACCESS);
  if (block == nullptr && reserve != length) {
    block = VirtualAlloc(nullptr, length, MEM_RESERVE, PAGE_NOACCESS);
  }
  if (block == nullptr) return nullptr;
  if (VirtualAlloc(block, length, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    VirtualFree(block, 0, MEM_RELEASE);
    return nullptr;
  }
  return block;
}

// Lengths are whole pages (the caller rounds to huge pages), so committing from the old end on
// is exact. Beyond its reservation the block moves: a new one, the bytes copied.
void* ResizePages(void* block, size_t oldLength, size_t newLength) noexcept {
  if (newLength > oldLength && GrowInPlace(block, oldLength, newLength)) return block;
  void* moved = MapPages(newLength);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, oldLength < newLength ? oldLength : newLength);
  UnmapPages(block, oldLength);
  return moved;
}

void UnmapPages(void* block, size_t /*length*/) noexcept { VirtualFree(block, 0, MEM_RELEASE); }

void ReleasePages(void* block, int64_t length) noexcept {
  // Decommitted and committed again: the pages are freed and read as zero when next touched.
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const auto page = static_cast<uintptr_t>(system.dwPageSize);
  const auto begin = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (begin + page - 1) & ~(page - 1);
  const uintptr_t last = (begin + static_cast<uintptr_t>(length > 0 ? length : 0)) & ~(page - 1);
  if (last <= first) return;
  void* pages = reinterpret_cast<void*>(first);
  if (VirtualFree(pages, last - first, MEM_DECOMMIT)) {
    VirtualAlloc(pages, last - first, MEM_COMMIT, PAGE_READWRITE);
  }
}

// Large pages need a privilege that programs do not have by default: no advice to give.
void AdviseHugePages(void* /*block*/, int64_t /*length*/) noexcept {}

// No advice is given (above), so nothing rides on the answer.
bool HugePagesPay() noexcept { return true; }

// Committed pages are made only when first touched, and no call makes them ahead for a writer:
// the caller touches them.
bool PopulatePages(void* /*block*/, size_t /*length*/) noexcept { return false; }

}  // namespace varnel
