#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

namespace varnel {

// Faults in the pages of a block on a thread of its own, ahead of the thread that writes into it,
// so that the first touch of fresh memory (the system finding and zeroing each page) is paid beside
// the writes instead of inside them. Meant for a large block filled from the front, such as a file
// received into a memory stream (TMemoryStream::SetPrefaulter).
//
// The owner, the thread that writes, shows the block with Watch, says before each write how far it
// will write with Claim, and hides the block with Unwatch before it moves or frees it. The thread
// works a step (kStep bytes, at multiples of kStep from the block's start) at a time, only on steps
// wholly at or above the claimed mark, and never more than `lead` bytes beyond that mark, so it
// never reaches a byte the owner writes and the memory it takes ahead stays bounded. A claim that
// reaches a step being faulted in waits until that step is done; Unwatch waits for the step under
// way. Faulting in never changes a byte.
//
// The thread is started by the first Watch of a block of at least `startAt` bytes, so that small
// blocks cost no thread. When the system gives no thread (a limit on the address space, say),
// nothing is faulted in ahead: the owner's writes fault the pages in themselves, as without it.
// Every member but Claim and Faulted takes a lock; Claim is the owner's, and costs one atomic store
// and two loads unless it has to wait or wake the thread.
class TPrefaulter {
 public:
  static constexpr int64_t kStep = int64_t{2} << 20;
  static constexpr int64_t kDefaultLead = int64_t{8} << 20;
  static constexpr int64_t kDefaultStartAt = int64_t{8} << 20;

  explicit TPrefaulter(int64_t lead = kDefaultLead, int64_t startAt = kDefaultStartAt);
  // Stops the thread and waits for it.
  ~TPrefaulter();
  TPrefaulter(const TPrefaulter&) = delete;
  TPrefaulter& operator=(const TPrefaulter&) = delete;

  // Shows the `capacity` bytes at `block` (page-aligned), of which the owner has claimed the first
  // `claimed`; the pages from there on are faulted in as the claim advances. Replaces the block
  // shown before, which must have been hidden with Unwatch.
  void Watch(char* block, int64_t capacity, int64_t claimed) noexcept;
  // Hides the block: once it returns the thread touches none of its pages until the next Watch.
  void Unwatch() noexcept;
  // The owner will write bytes below `mark` of the watched block. Marks only grow: a lower one than
  // before changes nothing.
  void Claim(int64_t mark) noexcept;

  // How far, from the block's start, the thread has faulted in the steps it took on for the block
  // watched now; 0 before it has done one.
  int64_t Faulted() const noexcept;
  // Whether the thread is running.
  bool Running() const noexcept;

 private:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

  void Run() noexcept;
  void WaitUntilClear(int64_t mark) noexcept;
  static void FaultIn(char* begin, int64_t length) noexcept;

  const int64_t Lead_;
  const int64_t StartAt_;
  mutable std::mutex Lock_;
  // Tells the thread that the block, the claim or Stopping_ changed.
  std::condition_variable WorkChanged_;
  // Tells the owner that the step under way is done.
  std::condition_variable StepDone_;
  // Under Lock_.
  char* Block_ = nullptr;
  int64_t Capacity_ = 0;
  int64_t Faulted_ = 0;
  bool Stopping_ = false;
  bool NoThread_ = false;
  // The owner's mark, written by it alone.
  std::atomic<int64_t> Claimed_{0};
  // The start of the step being faulted in, kNever when none: the owner and the thread each store
  // their own and then read the other's, so at least one sees the other (see Run and Claim).
  std::atomic<int64_t> BusyFrom_{kNever};
  // The claim at which the waiting thread wants to be woken, kNever when it is not waiting for one.
  std::atomic<int64_t> WakeAt_{kNever};
  std::thread Thread_;
};

}  // namespace varnel
