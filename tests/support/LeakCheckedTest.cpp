/*
 * Keeps the count between SetUp and TearDown, so a subclass that overrides either must call it.
 */
#include "support/LeakCheckedTest.h"

#include "support/TestSystem.h"

namespace varnel::test {

void LeakCheckedTest::SetUp() { DescriptorsBefore_ = OpenDescriptorCount(); }

void LeakCheckedTest::TearDown() {
  EXPECT_EQ(OpenDescriptorCount(), DescriptorsBefore_) << "a descriptor leaked";
}

}  // namespace varnel::test
