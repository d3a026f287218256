#include "support/UnansweredAddress.h"

#include <cstddef>
#include <stdexcept>
#include <utility>

#include "support/LoopbackAddress.h"

namespace varnel::test {

namespace {

// How long a filler may take to be queued; one that is not queued by then found the queue full.
constexpr int kFillerBoundMs = 200;
// The queue holds one or two connections, depending on the system; more are never tried.
constexpr std::size_t kMostFillers = 4;

}  // namespace

UnansweredAddress::UnansweredAddress(int port) : Address_(ClaimLoopbackPort(port, Listener_)) {
  Port_ = BoundPort(Listener_);
  // A queue of one; the connection that finds it full is dropped, and so is every later one.
  socketapi::Listen(Listener_, 0);
  while (Fillers_.size() < kMostFillers) {
    TestSocket filler;
    if (filler.Connect(Address_, Port_, kFillerBoundMs) != 0) break;
    Fillers_.push_back(std::move(filler));
  }
  if (Fillers_.empty()) {
    socketapi::Close(Listener_);
    throw std::runtime_error("the listener on " + Address_ + " took no connection");
  }
}

UnansweredAddress::~UnansweredAddress() {
  Fillers_.clear();
  socketapi::Close(Listener_);
}

}  // namespace varnel::test
