#pragma once

#include <chrono>
#include <cstdint>

namespace varnel {

// A wait without limit, for every timeout counted in milliseconds.
constexpr int32_t kNoTimeout = -2;

// The moment by which a wait must end, or none. A wait made of several steps (every line of a
// reply, every receive of a line) takes one deadline at its start and gives each step only the
// time that is left, so that a peer trickling bytes cannot stretch the whole wait.
class TDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline: every wait is without limit.
  TDeadline() = default;
  // `timeout` milliseconds from now; a negative timeout (kNoTimeout) gives no deadline.
  static TDeadline After(int32_t timeout) noexcept {
    TDeadline deadline;
    if (timeout >= 0) {
      deadline.Bounded_ = true;
      deadline.At_ = Clock::now() + std::chrono::milliseconds(timeout);
    }
    return deadline;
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
  bool Passed() const noexcept { return Bounded_ && Clock::now() >= At_; }

 private:
  bool Bounded_ = false;
  Clock::time_point At_{};
};

}  // namespace varnel
