// The thread that faults a block's pages in ahead of its writer: how far ahead it goes, that it
// changes no byte, and a memory stream written while it runs (and while the block grows and moves
// under it) that holds exactly what was written. Real memory, real threads; these run under
// ThreadSanitizer too.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "support/TestLabels.h"
#include "varnel/runtime/MemoryStream.h"
#include "varnel/runtime/PageMemory.h"
#include "varnel/runtime/Prefaulter.h"

namespace varnel {
namespace {

VARNEL_TEST_LABELS("Prefaulter.*", "tsan");

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kStep = TPrefaulter::kStep;
// The thread takes a few milliseconds a step; a wait that outlasts this means it stopped.
constexpr auto kBound = std::chrono::seconds(30);

// Waits until the prefaulter has faulted in up to `mark`; gives how far it got.
int64_t WaitForFaulted(const TPrefaulter& prefaulter, int64_t mark) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (prefaulter.Faulted() < mark && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return prefaulter.Faulted();
}

// A mapped block, unmapped with the object.
class Block {
 public:
  explicit Block(int64_t length)
      : Length_(length), Memory_(static_cast<char*>(MapPages(static_cast<size_t>(length)))) {}
  ~Block() {
    if (Memory_ != nullptr) UnmapPages(Memory_, static_cast<size_t>(Length_));
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  char* Memory() const { return Memory_; }

 private:
  int64_t Length_;
  char* Memory_;
};

TEST(Prefaulter, GoesAsFarAsTheLeadAheadOfTheClaimAndNoFurther) {
  const int64_t capacity = 12 * kStep;
  const Block block(capacity);
  ASSERT_NE(block.Memory(), nullptr);
  const int64_t lead = 4 * kStep;
  TPrefaulter prefaulter(lead, 0);
  // Bytes the owner put there before it was shown: the thread changes none of them.
  std::memset(block.Memory(), 'a', static_cast<size_t>(kStep / 2));
  prefaulter.Watch(block.Memory(), capacity, kStep / 2);
  ASSERT_TRUE(prefaulter.Running());
  EXPECT_EQ(WaitForFaulted(prefaulter, lead), lead);
  // Claims inside the step it has reached move nothing; a claim a step further lets one more go.
  prefaulter.Claim(kStep / 2 + 100);
  prefaulter.Claim(kStep + 1);
  EXPECT_EQ(WaitForFaulted(prefaulter, lead + kStep), lead + kStep);
  // The claim catching up with it: the lead counts from the claim, the end of the block stops it.
  prefaulter.Claim(9 * kStep + 5);
  EXPECT_EQ(WaitForFaulted(prefaulter, capacity), capacity);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(prefaulter.Faulted(), capacity);
  prefaulter.Unwatch();
  EXPECT_EQ(std::string(block.Memory(), kStep / 2), std::string(kStep / 2, 'a'));
  for (int64_t at = kStep / 2; at < capacity; ++at) {
    ASSERT_EQ(block.Memory()[at], 0) << "at " << at;
  }
}

TEST(Prefaulter, SmallBlocksStartNoThread) {
  const Block block(4 * kMiB);
  ASSERT_NE(block.Memory(), nullptr);
  TPrefaulter prefaulter;
  prefaulter.Watch(block.Memory(), 4 * kMiB, 0);
  EXPECT_FALSE(prefaulter.Running());
  prefaulter.Claim(kMiB);
  prefaulter.Unwatch();
  EXPECT_EQ(prefaulter.Faulted(), 0);
}

// The owner writes as fast as it can while the thread works ahead of it; the stream grows from
// the heap to a mapping and then by moving the mapping, every move under the thread's nose.
TEST(Prefaulter, AStreamWrittenWhileItRunsHoldsEveryByte) {
  constexpr int64_t kTotal = 40 * kMiB;
  TPrefaulter prefaulter(2 * kStep, 0);
  TMemoryStream stream;
  stream.SetPrefaulter(&prefaulter);
  // Sizes that never line up with pages or steps; in place as a receive does, and through Write.
  int64_t written = 0;
  uint32_t value = 1;
  for (int round = 0; written < kTotal; ++round) {
    const int64_t n = std::min<int64_t>(kTotal - written, 65'521 + round % 7 * 4'099);
    char* at = round % 2 == 0 ? stream.WritePointer(n) : nullptr;
    std::string piece(static_cast<size_t>(n), '\0');
    for (char& c : piece) {
      value = value * 1'103'515'245 + 12'345;
      c = static_cast<char>(value >> 24);
    }
    if (at != nullptr) {
      std::memcpy(at, piece.data(), piece.size());
      stream.CommitWrite(n);
    } else {
      ASSERT_EQ(stream.Write(piece.data(), n), n);
    }
    written += n;
  }
  EXPECT_TRUE(prefaulter.Running());
  stream.SetPrefaulter(nullptr);
  ASSERT_EQ(stream.Size(), kTotal);
  value = 1;
  for (int64_t at = 0; at < kTotal; ++at) {
    value = value * 1'103'515'245 + 12'345;
    if (stream.Memory()[at] != static_cast<char>(value >> 24)) {
      FAIL() << "byte " << at << " differs";
    }
  }
}

// Reserved ahead, as for an announced size, then cleared and used again while attached.
TEST(Prefaulter, AStreamReservedClearedAndRefilledStaysWhole) {
  TPrefaulter prefaulter(2 * kStep, 0);
  TMemoryStream stream;
  stream.SetPrefaulter(&prefaulter);
  for (const int64_t size : {24 * kMiB, 3 * kMiB + 7}) {
    SCOPED_TRACE(size);
    stream.Clear();
    stream.Reserve(size);
    const std::string piece(static_cast<size_t>(kMiB) + 3, 'z');
    while (stream.Size() < size) {
      stream.Write(piece.data(), std::min<int64_t>(size - stream.Size(), kMiB + 3));
    }
    ASSERT_EQ(stream.Size(), size);
    stream.SetSize(size + 2 * kMiB);
    for (int64_t at = 0; at < stream.Size(); ++at) {
      ASSERT_EQ(stream.Memory()[at], at < size ? 'z' : 0) << "at " << at;
    }
  }
}

}  // namespace
}  // namespace varnel
