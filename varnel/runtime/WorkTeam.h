#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace varnel {

// A few threads that run the parts of one job beside the calling thread, for work that splits
// into parts independent of each other (the text of a large block, a stretch of it each). The
// threads start with the team and wait between jobs; the team is meant to be made once for many
// jobs, so that each job costs a wake-up, not a thread. Waking a sleeping thread took longer than
// a job of 8 MiB of text on the virtual machines we run on, so a thread that has done a job looks
// for the next one for a short while (kLinger), yielding the processor, before it sleeps, and so
// does the caller waiting for the parts under way.
//
// One job at a time, from one thread: Run returns once every part has run, on whichever thread
// took it. When the system gives fewer threads than asked for (a limit on threads or on the
// address space), the team works with those it got, down to the caller's alone.
class TWorkTeam {
 public:
  // A part of the job; must not throw.
  using TPart = std::function<void(int32_t part)>;
  static constexpr std::chrono::microseconds kLinger{500};

  // Starts `helpers` threads (none when 0 or less).
  explicit TWorkTeam(int32_t helpers);
  // Stops the threads and waits for them.
  ~TWorkTeam();
  TWorkTeam(const TWorkTeam&) = delete;
  TWorkTeam& operator=(const TWorkTeam&) = delete;

  // The threads that work on a job, the caller's included.
  int32_t Size() const noexcept { return static_cast<int32_t>(Helpers_.size()) + 1; }

  // Runs part(i) once for every i from 0 to parts - 1, spread over the team's threads and the
  // calling one, and returns when all have returned.
  void Run(int32_t parts, const TPart& part);

 private:
  void Help() noexcept;
  // Yields the processor until `done` holds or kLinger has passed; called without the lock.
  template <class TDone>
  static void Linger(const TDone& done) noexcept;
  // Runs parts of the current job until none is left; called under Lock_, which it releases
  // while a part runs.
  void TakeParts(std::unique_lock<std::mutex>& lock) noexcept;

  std::mutex Lock_;
  // Tells the helpers that a job came or that the team stops.
  std::condition_variable JobCame_;
  // Tells the caller that the last part under way is done.
  std::condition_variable JobDone_;
  // Under Lock_.
  const TPart* Part_ = nullptr;
  int32_t Parts_ = 0;
  int32_t NextPart_ = 0;
  // Written under Lock_; read without it while lingering.
  std::atomic<int32_t> Running_{0};
  std::atomic<uint64_t> Job_{0};
  std::atomic<bool> Stopping_{false};
  std::vector<std::thread> Helpers_;
};

}  // namespace varnel
