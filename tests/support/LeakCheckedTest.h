#pragma once

#include <gtest/gtest.h>

namespace varnel::test {

// A fixture whose every test must leave the process with the descriptors it found: it counts them
// (OpenDescriptorCount: /proc/self/fd, or the process's handles on Windows) before the test and
// fails the test when the count differs after it. Tests name it
// through an alias of their own (using IdFTPLogin = test::LeakCheckedTest;), which keeps the suite
// names.
class LeakCheckedTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  int DescriptorsBefore_ = 0;
};

}  // namespace varnel::test
