#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace varnel {

// A wait without limit, for every timeout counted in milliseconds.
constexpr int32_t kNoTimeout = -2;

// The moment by which a wait must end, or none. A wait made of several steps (every line of a
// reply, every receive of a line) takes one deadline at its start and gives each step only the
// time that is left, so that a peer trickling bytes cannot stretch the whole wait.
//
// The one reading of a timeout in milliseconds, for every property and argument of the library
// that takes one, is After's:
//   - negative (kNoTimeout, the value to use): no limit, the wait lasts as long as it must;
//   - 0: no wait at all, only what is ready at once is taken (the deadline has passed already);
//   - positive: that many milliseconds from the moment the wait starts.
class TDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline: every wait is without limit.
  TDeadline() = default;
  // The deadline of a wait of `timeout` milliseconds starting now, read as the class comment says.
  static TDeadline After(int32_t timeout) noexcept {
    TDeadline deadline;
    if (timeout >= 0) {
      deadline.Bounded_ = true;
      deadline.At_ = Clock::now() + std::chrono::milliseconds(timeout);
    }
    return deadline;
  }
  // Whichever of the two comes first; none only when neither has one.
  static TDeadline Earlier(const TDeadline& a, const TDeadline& b) noexcept {
    if (!a.Bounded_) return b;
    if (!b.Bounded_) return a;
    return a.At_ <= b.At_ ? a : b;
  }

  bool Bounded() const noexcept { return Bounded_; }
  // The milliseconds left, 0 once it has passed, kNoTimeout when there is no deadline. A part of a
  // millisecond counts as a whole one, so that a wait never ends before its deadline.
  int32_t MillisecondsLeft() const noexcept {
    if (!Bounded_) return kNoTimeout;
    const auto left = At_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
  }
  // What is left as the system's waits take it (poll and the like): -1 for no limit.
  int WaitTime() const noexcept { return Bounded_ ? std::max(MillisecondsLeft(), 0) : -1; }
  bool Passed() const noexcept { return Bounded_ && Clock::now() >= At_; }

 private:
  bool Bounded_ = false;
  Clock::time_point At_{};
};

}  // namespace varnel
