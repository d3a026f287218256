#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "varnel/runtime/Deadline.h"

namespace varnel {

class TIdFTP;

// The bound on a whole run (the MAXTIME setting). Every wait on the server has a bound of its
// own, but a server that trickles its data, a byte within each bound, could hold the run for as
// long as it likes. From the deadline on, a thread of the watch interrupts the client (TIdFTP's
// Interrupt) every 50 ms until the watch ends, so that every wait on the server ends at once, a
// connect to a next address too. The run asks Fired() before it trusts an outcome: a transfer cut
// short may look whole.
//
// A watch without a deadline (TDeadline()) starts no thread and never fires.
class TRunWatch {
 public:
  TRunWatch(TIdFTP& client, const TDeadline& deadline);
  // Ends the thread; the client is not touched after.
  ~TRunWatch();
  TRunWatch(const TRunWatch&) = delete;
  TRunWatch& operator=(const TRunWatch&) = delete;

  // Whether the deadline came while the watch ran: the client's waits have been interrupted.
  bool Fired() const noexcept { return Fired_.load(); }

 private:
  void Watch();

  TIdFTP& Client_;
  const TDeadline Deadline_;
  std::atomic<bool> Fired_{false};
  std::mutex Lock_;
  std::condition_variable Wake_;
  bool Ending_ = false;
  std::thread Thread_;
};

}  // namespace varnel
