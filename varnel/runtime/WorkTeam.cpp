#include "varnel/runtime/WorkTeam.h"

namespace varnel {

TWorkTeam::TWorkTeam(int32_t helpers) {
  for (int32_t i = 0; i < helpers; ++i) {
    try {
      Helpers_.emplace_back([this] { Help(); });
    } catch (...) {
      // No more threads to be had: the team works with those it has.
      break;
    }
  }
}

TWorkTeam::~TWorkTeam() {
  {
    const std::lock_guard<std::mutex> guard(Lock_);
    Stopping_ = true;
  }
  JobCame_.notify_all();
  for (std::thread& helper : Helpers_) helper.join();
}

template <class TDone>
void TWorkTeam::Linger(const TDone& done) noexcept {
  const auto end = std::chrono::steady_clock::now() + kLinger;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
}

void TWorkTeam::Run(int32_t parts, const TPart& part) {
  if (parts <= 0) return;
  std::unique_lock<std::mutex> lock(Lock_);
  Part_ = &part;
  Parts_ = parts;
  NextPart_ = 0;
  ++Job_;
  // Only as many helpers as there are parts beyond the caller's first are worth waking.
  if (parts > 1) JobCame_.notify_all();
  TakeParts(lock);
  if (Running_ != 0) {
    lock.unlock();
    Linger([this] { return Running_.load() == 0; });
    lock.lock();
  }
  JobDone_.wait(lock, [this] { return Running_ == 0; });
  Part_ = nullptr;
}

void TWorkTeam::TakeParts(std::unique_lock<std::mutex>& lock) noexcept {
  while (NextPart_ < Parts_) {
    const int32_t taken = NextPart_++;
    const TPart& part = *Part_;
    ++Running_;
    lock.unlock();
    part(taken);
    lock.lock();
    --Running_;
  }
  if (Running_ == 0) JobDone_.notify_all();
}

void TWorkTeam::Help() noexcept {
  // Every helper starts before the first job can come, but may first take the lock after it has.
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(Lock_);
  while (true) {
    if (!Stopping_ && Job_ == seen) {
      lock.unlock();
      Linger([&] { return Stopping_.load() || Job_.load() != seen; });
      lock.lock();
    }
    JobCame_.wait(lock, [&] { return Stopping_ || Job_ != seen; });
    if (Stopping_) return;
    seen = Job_;
    TakeParts(lock);
  }
}

}  // namespace varnel
