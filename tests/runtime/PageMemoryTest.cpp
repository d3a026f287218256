#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "varnel/runtime/PageMemory.h"

namespace varnel {
namespace {

TEST(HugePagesPay, NotWhereFreeHugePagesGoBackToTheHypervisor) {
  struct Case {
    std::string_view order;
    int64_t pageSize;
    bool pay;
  };
  const Case cases[] = {
      // No such parameter: no free page reporting.
      {"", 4096, true},
      // The feature without a device that asked for reports: -1, shown unsigned.
      {"4294967295\n", 4096, true},
      // Reports of blocks larger than a huge page leave huge pages alone.
      {"10\n", 4096, true},
      // Reports at a huge page (order 9 of 4 KiB pages) or below take fresh huge pages back.
      {"9\n", 4096, false},
      {"0\n", 4096, false},
      {"9", 4096, false},
      // With 16 KiB pages a huge page of 2 MiB is order 7.
      {"9\n", 16384, true},
      {"7\n", 16384, false},
      // Text that is no order says nothing.
      {"-1\n", 4096, true},
      {"nine\n", 4096, true},
      {"9x\n", 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.order) + " at a page of " + std::to_string(c.pageSize));
    EXPECT_EQ(detail::HugePagesPayAtReportingOrder(c.order, c.pageSize), c.pay);
  }
}

}  // namespace
}  // namespace varnel
