#include "varnel/runtime/Prefaulter.h"

#include <algorithm>
#include <atomic>

#include "varnel/runtime/PageMemory.h"

namespace varnel {
namespace {

// Every page size in use is a multiple of this, so touching every such stretch touches every page.
constexpr int64_t kSmallestPage = 4096;

int64_t RoundUp(int64_t value, int64_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

TPrefaulter::TPrefaulter(int64_t lead, int64_t startAt)
    : Lead_(std::max<int64_t>(lead, kStep)), StartAt_(startAt) {}

TPrefaulter::~TPrefaulter() {
  {
    const std::lock_guard<std::mutex> guard(Lock_);
    Stopping_ = true;
    Block_ = nullptr;
  }
  WorkChanged_.notify_one();
  if (Thread_.joinable()) Thread_.join();
}

void TPrefaulter::Watch(char* block, int64_t capacity, int64_t claimed) noexcept {
  {
    const std::lock_guard<std::mutex> guard(Lock_);
    Block_ = block;
    Capacity_ = capacity;
    Faulted_ = 0;
    Claimed_.store(claimed, std::memory_order_seq_cst);
    if (!Thread_.joinable() && !NoThread_ && capacity >= StartAt_) {
      try {
        Thread_ = std::thread([this] { Run(); });
      } catch (...) {
        // No thread to be had: the owner faults its pages in itself, as it would without one.
        NoThread_ = true;
      }
    }
  }
  WorkChanged_.notify_one();
}

void TPrefaulter::Unwatch() noexcept {
  std::unique_lock<std::mutex> lock(Lock_);
  Block_ = nullptr;
  Capacity_ = 0;
  StepDone_.wait(lock, [this] { return BusyFrom_.load(std::memory_order_acquire) == kNever; });
}

void TPrefaulter::Claim(int64_t mark) noexcept {
  if (mark <= Claimed_.load(std::memory_order_relaxed)) return;
  // Stored before BusyFrom_ is read, as the thread stores BusyFrom_ before it reads this: either
  // the thread sees the claim and leaves the step alone, or this sees the step and waits for it.
  Claimed_.store(mark, std::memory_order_seq_cst);
  if (BusyFrom_.load(std::memory_order_seq_cst) < mark) WaitUntilClear(mark);
  if (mark >= WakeAt_.load(std::memory_order_seq_cst)) {
    // Taken so that the notice cannot fall between the thread's last look at the claim and its
    // wait.
    const std::lock_guard<std::mutex> guard(Lock_);
    WorkChanged_.notify_one();
  }
}

void TPrefaulter::WaitUntilClear(int64_t mark) noexcept {
  std::unique_lock<std::mutex> lock(Lock_);
  StepDone_.wait(lock, [&] { return BusyFrom_.load(std::memory_order_acquire) >= mark; });
}

int64_t TPrefaulter::Faulted() const noexcept {
  const std::lock_guard<std::mutex> guard(Lock_);
  return Faulted_;
}

bool TPrefaulter::Running() const noexcept {
  const std::lock_guard<std::mutex> guard(Lock_);
  return Thread_.joinable();
}

void TPrefaulter::Run() noexcept {
  std::unique_lock<std::mutex> lock(Lock_);
  while (!Stopping_) {
    const int64_t claimed = Claimed_.load(std::memory_order_seq_cst);
    // A step the claim has reached is the owner's: its writes fault those pages in.
    const int64_t from = std::max(Faulted_, RoundUp(claimed, kStep));
    // Whole steps only, so that the system's call gets whole pages.
    const int64_t limit = std::min(Capacity_, (claimed + Lead_) / kStep * kStep);
    if (Block_ == nullptr || from >= limit) {
      // Woken by a new block, or once the claim lets a whole step more go ahead. The wish is
      // published before the claim is looked at again, as Claim stores the claim before reading
      // the wish.
      const bool leadBound = Block_ != nullptr && from < Capacity_;
      WakeAt_.store(leadBound ? from + kStep - Lead_ : kNever, std::memory_order_seq_cst);
      if (Claimed_.load(std::memory_order_seq_cst) == claimed) WorkChanged_.wait(lock);
      WakeAt_.store(kNever, std::memory_order_relaxed);
      continue;
    }
    const int64_t to = std::min(from + kStep, limit);
    BusyFrom_.store(from, std::memory_order_seq_cst);
    if (Claimed_.load(std::memory_order_seq_cst) > from) {
      // The owner overtook this step meanwhile.
      BusyFrom_.store(kNever, std::memory_order_release);
      StepDone_.notify_all();
      continue;
    }
    char* const begin = Block_ + from;
    lock.unlock();
    FaultIn(begin, to - from);
    lock.lock();
    BusyFrom_.store(kNever, std::memory_order_release);
    // Unwatch cannot have returned while the step was under way, so the block is still the one
    // this step belongs to, unless it has been hidden.
    if (Block_ != nullptr) Faulted_ = to;
    StepDone_.notify_all();
  }
}

void TPrefaulter::FaultIn(char* begin, int64_t length) noexcept {
  if (PopulatePages(begin, static_cast<size_t>(length))) return;
  // An atomic or of nothing writes every page without changing it; atomic, so that even a byte the
  // owner wrote could not be lost.
  for (int64_t at = 0; at < length; at += kSmallestPage) {
    std::atomic_ref<char>(begin[at]).fetch_or(0, std::memory_order_relaxed);
  }
}

}  // namespace varnel
