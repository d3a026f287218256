#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "varnel/runtime/Deadline.h"

namespace varnel {
namespace {

// Long enough that no pause of a busy machine between making a deadline and reading it runs it
// out.
constexpr int32_t kLong = 600000;

// The one reading of a timeout: every negative number is no limit, 0 no wait, a positive number
// that many milliseconds.
TEST(Deadline, ATimeoutHasOneMeaningPerSign) {
  struct Case {
    int32_t timeout;
    bool bounded;
    bool passed;
    int32_t leftAtMost;  // MillisecondsLeft, kNoTimeout when unbounded
    int32_t leftAtLeast;
    int waitAtMost;  // WaitTime, -1 when unbounded
    int waitAtLeast;
  };
  const Case cases[] = {
      {kNoTimeout, false, false, kNoTimeout, kNoTimeout, -1, -1},
      {-1, false, false, kNoTimeout, kNoTimeout, -1, -1},
      {std::numeric_limits<int32_t>::min(), false, false, kNoTimeout, kNoTimeout, -1, -1},
      {0, true, true, 0, 0, 0, 0},
      {kLong, true, false, kLong, 1, kLong, 1},
      {std::numeric_limits<int32_t>::max(), true, false, std::numeric_limits<int32_t>::max(), kLong,
       std::numeric_limits<int32_t>::max(), kLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("timeout " + std::to_string(c.timeout));
    const TDeadline deadline = TDeadline::After(c.timeout);
    EXPECT_EQ(deadline.Bounded(), c.bounded);
    EXPECT_EQ(deadline.Passed(), c.passed);
    const int32_t left = deadline.MillisecondsLeft();
    EXPECT_LE(left, c.leftAtMost);
    EXPECT_GE(left, c.leftAtLeast);
    const int wait = deadline.WaitTime();
    EXPECT_LE(wait, c.waitAtMost);
    EXPECT_GE(wait, c.waitAtLeast);
  }
}

TEST(Deadline, NoDeadlineIsNoLimit) {
  const TDeadline none;
  EXPECT_FALSE(none.Bounded());
  EXPECT_FALSE(none.Passed());
  EXPECT_EQ(none.MillisecondsLeft(), kNoTimeout);
  EXPECT_EQ(none.WaitTime(), -1);
}

// A step of a wait takes the earlier of its own bound and the whole wait's; no deadline is the
// latest of all.
TEST(Deadline, EarlierTakesTheFirstToComeAndNoneLast) {
  struct Case {
    const char* name;
    int32_t a;
    int32_t b;
    bool bounded;
    bool passed;
  };
  const Case cases[] = {
      {"none and none", kNoTimeout, kNoTimeout, false, false},
      {"none and now", kNoTimeout, 0, true, true},
      {"now and none", 0, kNoTimeout, true, true},
      {"long and now", kLong, 0, true, true},
      {"now and long", 0, kLong, true, true},
      {"long and none", kLong, kNoTimeout, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TDeadline earlier = TDeadline::Earlier(TDeadline::After(c.a), TDeadline::After(c.b));
    EXPECT_EQ(earlier.Bounded(), c.bounded);
    EXPECT_EQ(earlier.Passed(), c.passed);
  }
}

}  // namespace
}  // namespace varnel
