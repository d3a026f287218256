#include "varnel/runtime/MemoryStream.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "varnel/runtime/Exception.h"
#include "varnel/runtime/PageMemory.h"
#include "varnel/runtime/Prefaulter.h"

namespace varnel {
namespace {

constexpr int64_t kMapThreshold = int64_t{1} << 20;
constexpr int64_t kMinHeapCapacity = 256;

int64_t RoundUp(int64_t value, int64_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

TMemoryStream* AsMemoryStream(TStream& stream) noexcept {
  return dynamic_cast<TMemoryStream*>(&stream);
}

TMemoryStream::~TMemoryStream() { Clear(); }

void TMemoryStream::SetPrefaulter(TPrefaulter* prefaulter) noexcept {
  HideBlock();
  Prefaulter_ = prefaulter;
  ShowBlock();
}

void TMemoryStream::ShowBlock() noexcept {
  if (Prefaulter_ != nullptr && Mapped_) Prefaulter_->Watch(Memory_, Capacity_, Touched_);
}

void TMemoryStream::HideBlock() noexcept {
  if (Prefaulter_ != nullptr && Mapped_) Prefaulter_->Unwatch();
}

void TMemoryStream::MarkTouched(int64_t end) noexcept {
  if (end <= Touched_) return;
  if (Prefaulter_ != nullptr && Mapped_) Prefaulter_->Claim(end);
  Touched_ = end;
}

void TMemoryStream::Clear() noexcept {
  if (Memory_ != nullptr) {
    if (Mapped_) {
      HideBlock();
      UnmapPages(Memory_, static_cast<size_t>(Capacity_));
    } else {
      std::free(Memory_);
    }
  }
  Memory_ = nullptr;
  Size_ = Position_ = Capacity_ = Touched_ = 0;
  Mapped_ = false;
}

void TMemoryStream::Reserve(int64_t capacity) {
  if (capacity > Capacity_) Grow(capacity);
}

void TMemoryStream::Grow(int64_t needed) {
  // Doubling keeps the cost of growth in proportion to the size. Under a limit on the address
  // space the double may be refused where the size needed still fits: that is tried before giving
  // up, so a block of half the limit and more can still be had.
  const int64_t doubled = std::max(needed, Capacity_ * 2);
  if (TryGrow(doubled)) return;
  if (doubled > needed && TryGrow(needed)) return;
  throw EOutOfMemory();
}

bool TMemoryStream::TryGrow(int64_t capacity) noexcept {
  if (capacity < kMapThreshold) {
    capacity = std::max(capacity, kMinHeapCapacity);
    void* block = std::realloc(Memory_, static_cast<size_t>(capacity));
    if (block == nullptr) return false;
    Memory_ = static_cast<char*>(block);
    Capacity_ = capacity;
    return true;
  }
  capacity = RoundUp(capacity, kHugePageSize);
  // The prefaulter's thread must not reach the block while it moves; it is shown the block again,
  // moved or not, on every way out.
  HideBlock();
  const bool grown = TryGrowMapped(capacity);
  ShowBlock();
  return grown;
}

bool TMemoryStream::TryGrowMapped(int64_t capacity) noexcept {
  void* block;
  if (Mapped_) {
    block = ResizePages(Memory_, static_cast<size_t>(Capacity_), static_cast<size_t>(capacity));
  } else {
    block = MapPages(static_cast<size_t>(capacity));
  }
  if (block == nullptr) return false;
  if (HugePagesPay()) AdviseHugePages(block, capacity);
  if (!Mapped_) {
    // Moving from the heap to a mapping copies at most the 1 MiB below the threshold, once.
    if (Size_ > 0) std::memcpy(block, Memory_, static_cast<size_t>(Size_));
    std::free(Memory_);
    Touched_ = Size_;
    Mapped_ = true;
  }
  Memory_ = static_cast<char*>(block);
  Capacity_ = capacity;
  return true;
}

void TMemoryStream::ZeroGap(int64_t from, int64_t to) noexcept {
  // Fresh mapped pages are zero already; touching them here would cost a page fault each.
  if (Mapped_) to = std::min(to, Touched_);
  if (to > from) std::memset(Memory_ + from, 0, static_cast<size_t>(to - from));
}

void TMemoryStream::SetSize(int64_t newSize) {
  newSize = std::max<int64_t>(newSize, 0);
  if (newSize > Capacity_) Grow(newSize);
  if (newSize > Size_) ZeroGap(Size_, newSize);
  Size_ = newSize;
  MarkTouched(Size_);
  if (Position_ > Size_) Position_ = Size_;
}

void TMemoryStream::SetPosition(int64_t position) { Position_ = std::max<int64_t>(position, 0); }

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  const int64_t n = std::min(count, Size_ - Position_);
  if (n <= 0) return 0;
  std::memcpy(buffer, Memory_ + Position_, static_cast<size_t>(n));
  Position_ += n;
  return n;
}

char* TMemoryStream::WritePointer(int64_t count) {
  const int64_t end = Position_ + std::max<int64_t>(count, 0);
  if (end > Capacity_) Grow(end);
  if (Position_ > Size_) ZeroGap(Size_, Position_);
  // The caller may write more than it commits; those bytes are no longer known to be zero.
  MarkTouched(end);
  return Memory_ + Position_;
}

void TMemoryStream::CommitWrite(int64_t n) noexcept {
  Position_ += n;
  Size_ = std::max(Size_, Position_);
  Touched_ = std::max(Touched_, Size_);
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  std::memcpy(WritePointer(count), buffer, static_cast<size_t>(count));
  CommitWrite(count);
  return count;
}

void TMemoryStream::ReleasePages(int64_t offset, int64_t count) noexcept {
  if (!Mapped_) return;
  offset = std::clamp<int64_t>(offset, 0, Capacity_);
  count = std::clamp<int64_t>(count, 0, Capacity_ - offset);
  varnel::ReleasePages(Memory_ + offset, count);
}

void TMemoryStream::DiscardFront(int64_t count) noexcept {
  count = std::clamp<int64_t>(count, 0, Size_);
  if (count == 0) return;
  Size_ -= count;
  if (Size_ > 0) std::memmove(Memory_, Memory_ + count, static_cast<size_t>(Size_));
  Position_ = std::max<int64_t>(Position_ - count, 0);
}

}  // namespace varnel
