// Huge pages are advice to Linux, seen through /proc/self/smaps; Windows has neither.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestBytes.h"
#include "varnel/runtime/MemoryStream.h"
#include "varnel/runtime/PageMemory.h"

namespace varnel {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// The flags the system shows for the mapping that holds `address` (/proc/self/smaps, VmFlags),
// or "" when no mapping holds it.
std::string MappingFlags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long long start = 0, end = 0;
    char dash = 0;
    std::istringstream header(line);
    if (header >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > 20) {
      inside = at >= start && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8) + " ";
    }
  }
  return "";
}

bool AdvisedForHugePages(const void* address) {
  return MappingFlags(address).find(" hg ") != std::string::npos;
}

TEST(HugePageAdvice, CoversTheWholePagesOfABlock) {
  if (access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0) {
    GTEST_SKIP() << "this kernel has no transparent huge pages";
  }
  const auto page = static_cast<int64_t>(sysconf(_SC_PAGESIZE));
  const int64_t length = 4 * kHugePageSize + 2 * page;
  void* mapping = mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  char* base = static_cast<char*>(mapping);
  ASSERT_FALSE(AdvisedForHugePages(base + page));
  // A block that begins and ends inside a page, as a heap block does.
  AdviseHugePages(base + 100, length - 150);
  EXPECT_FALSE(AdvisedForHugePages(base));
  EXPECT_TRUE(AdvisedForHugePages(base + page));
  EXPECT_TRUE(AdvisedForHugePages(base + length / 2));
  EXPECT_TRUE(AdvisedForHugePages(base + length - page - 1));
  EXPECT_FALSE(AdvisedForHugePages(base + length - 1));
  // Nothing whole inside, nothing advised, and no failure.
  AdviseHugePages(base + length - 50, 40);
  AdviseHugePages(base, 0);
  EXPECT_FALSE(AdvisedForHugePages(base + length - 1));
  munmap(mapping, static_cast<size_t>(length));
}

TEST(HugePageAdvice, ALargeMemoryStreamIsAdvisedWhereItPaysAndStillGrowsInPlace) {
  if (access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0) {
    GTEST_SKIP() << "this kernel has no transparent huge pages";
  }
  // Where fresh huge pages come back from the hypervisor, the block is left to small pages.
  const bool advised = HugePagesPay();
  const std::string pattern = test::PatternBytes(static_cast<size_t>(3 * kMiB));
  TMemoryStream stream;
  stream.WriteBuffer(pattern.data(), static_cast<int64_t>(pattern.size()));
  EXPECT_EQ(AdvisedForHugePages(stream.Memory()), advised);
  EXPECT_EQ(AdvisedForHugePages(stream.Memory() + stream.Capacity() - 1), advised);
  // Growing the block keeps it one mapping, advised whole or not at all, with every byte.
  stream.SetSize(40 * kMiB);
  EXPECT_EQ(AdvisedForHugePages(stream.Memory()), advised);
  EXPECT_EQ(AdvisedForHugePages(stream.Memory() + stream.Capacity() - 1), advised);
  EXPECT_TRUE(std::string(stream.Memory(), pattern.size()) == pattern);
}

// How many of the pages of [begin, begin + length) are in memory.
int64_t ResidentPages(const char* begin, int64_t length) {
  const auto page = static_cast<int64_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> flags(static_cast<size_t>((length + page - 1) / page));
  if (mincore(const_cast<char*>(begin), static_cast<size_t>(length), flags.data()) != 0) return -1;
  int64_t resident = 0;
  for (const unsigned char f : flags) resident += f & 1;
  return resident;
}

TEST(MemoryStreamReleasePages, FreesTheWholePagesInsideAndKeepsEverythingElse) {
  const auto page = static_cast<int64_t>(sysconf(_SC_PAGESIZE));
  const std::string pattern = test::PatternBytes(static_cast<size_t>(6 * kMiB));
  TMemoryStream stream;
  stream.WriteBuffer(pattern.data(), static_cast<int64_t>(pattern.size()));
  stream.SetPosition(1000);
  const int64_t capacity = stream.Capacity();
  // From inside the second page to inside the last but one page of 4 MiB.
  const int64_t from = page + 100;
  const int64_t to = 4 * kMiB - 100;
  ASSERT_EQ(ResidentPages(stream.Memory() + 2 * page, 4 * kMiB - 4 * page), 4 * kMiB / page - 4);
  stream.ReleasePages(from, to - from);
  EXPECT_EQ(ResidentPages(stream.Memory() + 2 * page, 4 * kMiB - 4 * page), 0);
  EXPECT_EQ(stream.Size(), static_cast<int64_t>(pattern.size()));
  EXPECT_EQ(stream.Position(), 1000);
  EXPECT_EQ(stream.Capacity(), capacity);
  // The pages partly outside keep their bytes; those wholly inside read as zero.
  std::string expected = pattern;
  std::fill(expected.begin() + 2 * page, expected.begin() + 4 * kMiB - page, '\0');
  EXPECT_TRUE(std::string(stream.Memory(), pattern.size()) == expected);
  // The stream goes on as any other: written over, its bytes are the new ones.
  stream.SetPosition(0);
  stream.WriteBuffer(pattern.data(), static_cast<int64_t>(pattern.size()));
  EXPECT_TRUE(std::string(stream.Memory(), pattern.size()) == pattern);
  // Ranges past the block are cut to it.
  stream.ReleasePages(5 * kMiB, 100 * kMiB);
  stream.ReleasePages(-kMiB, kMiB);
  EXPECT_TRUE(std::string(stream.Memory(), kMiB) == std::string(kMiB, '\0'));
  EXPECT_TRUE(std::string(stream.Memory() + kMiB, 4 * kMiB) == pattern.substr(kMiB, 4 * kMiB));
}

TEST(MemoryStreamReleasePages, AHeapBlockKeepsItsBytes) {
  const std::string pattern = test::PatternBytes(static_cast<size_t>(kMiB / 2));
  TMemoryStream stream;
  stream.WriteBuffer(pattern.data(), static_cast<int64_t>(pattern.size()));
  stream.ReleasePages(0, stream.Size());
  EXPECT_TRUE(std::string(stream.Memory(), pattern.size()) == pattern);
}

}  // namespace
}  // namespace varnel
