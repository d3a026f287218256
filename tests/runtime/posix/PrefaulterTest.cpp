// Where the system shows which pages are in memory (mincore): the thread faults in the pages ahead
// of the claim and leaves those beyond its lead alone.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/TestLabels.h"
#include "varnel/runtime/PageMemory.h"
#include "varnel/runtime/Prefaulter.h"

namespace varnel {
namespace {

constexpr int64_t kStep = TPrefaulter::kStep;

// How many of the pages of [begin, begin + length) are in memory.
int64_t ResidentPages(char* begin, int64_t length) {
  const auto page = static_cast<int64_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> flags(static_cast<size_t>((length + page - 1) / page));
  if (mincore(begin, static_cast<size_t>(length), flags.data()) != 0) return -1;
  int64_t resident = 0;
  for (const unsigned char f : flags) resident += f & 1;
  return resident;
}

TEST(PrefaulterPages, PagesWithinTheLeadAreInMemoryAndThoseBeyondAreNot) {
  const auto page = static_cast<int64_t>(sysconf(_SC_PAGESIZE));
  const int64_t capacity = 16 * kStep;
  const int64_t lead = 4 * kStep;
  char* block = static_cast<char*>(MapPages(static_cast<size_t>(capacity)));
  ASSERT_NE(block, nullptr);
  {
    TPrefaulter prefaulter(lead, 0);
    ASSERT_EQ(ResidentPages(block, capacity), 0);
    prefaulter.Watch(block, capacity, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (prefaulter.Faulted() < lead && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(prefaulter.Faulted(), lead);
    EXPECT_EQ(ResidentPages(block, lead), lead / page);
    EXPECT_EQ(ResidentPages(block + lead, capacity - lead), 0);
    prefaulter.Unwatch();
  }
  UnmapPages(block, static_cast<size_t>(capacity));
}

}  // namespace
}  // namespace varnel
