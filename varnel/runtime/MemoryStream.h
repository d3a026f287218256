#pragma once

#include <cstdint>

#include "varnel/runtime/Stream.h"

namespace varnel {

class TPrefaulter;

// A growable in-memory stream whose bytes lie in one contiguous block.
//
// Growth is geometric and, on Linux, never copies what the block holds once it is large: blocks
// from 1 MiB up live in their own anonymous mapping (PageMemory.h) that grows with mremap (the
// kernel moves page-table entries, not bytes) and that is offered to the kernel for transparent
// huge pages where they pay (HugePagesPay), since first touch of fresh pages dominates the cost of
// filling a large buffer.
// Smaller blocks use the heap.
//
// Bytes that SetSize adds read as zero; raises EOutOfMemory when memory cannot be had.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override;

  // Final, so that a derived class keeps its bytes as this one does and code that reads or fills
  // the block in place (see AsMemoryStream) bypasses nothing.
  int64_t Size() const final { return Size_; }
  void SetSize(int64_t newSize) final;
  int64_t Position() const final { return Position_; }
  void SetPosition(int64_t position) final;
  int64_t Read(void* buffer, int64_t count) final;
  int64_t Write(const void* buffer, int64_t count) final;

  char* Memory() noexcept { return Memory_; }
  const char* Memory() const noexcept { return Memory_; }
  int64_t Capacity() const noexcept { return Capacity_; }

  // Frees the block: size, position and capacity become 0.
  void Clear() noexcept;
  // Makes room for at least capacity bytes without changing size or position.
  void Reserve(int64_t capacity);

  // Direct writing without an intermediate copy: WritePointer makes room for count bytes at the
  // position and gives their address; CommitWrite then accounts for the n <= count bytes that were
  // put there, advancing the position and extending the size as Write would.
  char* WritePointer(int64_t count);
  void CommitWrite(int64_t n) noexcept;

  // Lets `prefaulter` fault in the pages of the block on its own thread ahead of the writes, while
  // the block is a mapping of its own (from 1 MiB): the stream shows it the block, claims every
  // byte before writing it, and hides the block before moving or freeing it (see TPrefaulter).
  // Null detaches the one attached. The prefaulter must outlive the stream or be detached first.
  void SetPrefaulter(TPrefaulter* prefaulter) noexcept;

  // Gives back to the system the whole pages of a mapped block (from 1 MiB) inside the `count`
  // bytes at `offset`, for a caller done with those bytes (a received file's, once encoded), so
  // that freeing the block at the end has less to do. Those bytes read as zero afterwards, and
  // bytes of a heap block as before; size, position and capacity stay. While nothing else uses
  // the stream, several threads may call it at once for ranges apart.
  void ReleasePages(int64_t offset, int64_t count) noexcept;

  // Removes the first count bytes (count <= Size), moving the rest to the front. The position moves
  // back by count, stopping at 0.
  void DiscardFront(int64_t count) noexcept;

 private:
  // Makes room for at least `needed` bytes; raises EOutOfMemory, changing nothing, when it cannot.
  void Grow(int64_t needed);
  // Makes the block hold `capacity` bytes (rounded up as the kind of block needs); false, changing
  // nothing, when the system refuses.
  bool TryGrow(int64_t capacity) noexcept;
  // TryGrow's part for a mapped block, `capacity` already rounded to whole huge pages.
  bool TryGrowMapped(int64_t capacity) noexcept;
  void ZeroGap(int64_t from, int64_t to) noexcept;
  // Raises Touched_ to at least `end`, claiming the bytes from the prefaulter first.
  void MarkTouched(int64_t end) noexcept;
  // Shows the block to the prefaulter when there is one and the block is mapped.
  void ShowBlock() noexcept;
  void HideBlock() noexcept;

  char* Memory_ = nullptr;
  int64_t Size_ = 0;
  int64_t Position_ = 0;
  int64_t Capacity_ = 0;
  // Bytes of a mapped block beyond this mark have never been touched and are still zero.
  int64_t Touched_ = 0;
  bool Mapped_ = false;
  TPrefaulter* Prefaulter_ = nullptr;
};

// The stream as a memory stream when its bytes lie in one block that may be read and filled in
// place: a TMemoryStream or any class derived from it (TIdBuffer, say). Null for every other
// stream, whose bytes go through Read and Write.
TMemoryStream* AsMemoryStream(TStream& stream) noexcept;

}  // namespace varnel
