#include "varnel/tool/RunWatch.h"

#include <chrono>

#include "varnel/ftp/IdFTP.h"

namespace varnel {
namespace {

// How often a fired watch interrupts the client again.
constexpr auto kRepeat = std::chrono::milliseconds(50);

}  // namespace

TRunWatch::TRunWatch(TIdFTP& client, const TDeadline& deadline)
    : Client_(client), Deadline_(deadline) {
  if (Deadline_.Bounded()) Thread_ = std::thread([this] { Watch(); });
}

TRunWatch::~TRunWatch() {
  if (!Thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> guard(Lock_);
    Ending_ = true;
  }
  Wake_.notify_one();
  Thread_.join();
}

void TRunWatch::Watch() {
  std::unique_lock<std::mutex> lock(Lock_);
  while (!Ending_ && !Deadline_.Passed()) {
    Wake_.wait_for(lock, std::chrono::milliseconds(Deadline_.MillisecondsLeft()));
  }
  while (!Ending_) {
    // Set before the interrupt, so that whatever the interrupt makes the run see, the run sees
    // the watch fired too.
    Fired_.store(true);
    Client_.Interrupt();
    Wake_.wait_for(lock, kRepeat);
  }
}

}  // namespace varnel
