#pragma once

#include <string>
#include <vector>

#include "support/TestSocket.h"

namespace varnel::test {

// A loopback address and port where a connect is never answered: the process listens there with
// a queue of one and fills the queue with connections of its own, so the system drops every
// further connection request unanswered and a connect waits until the client gives up. Everything
// is closed with the object.
class UnansweredAddress {
 public:
  // Port `port` (0: one the system chooses) of a random loopback address of the process's own;
  // port 21, the one the tool dials, needs root. Throws std::runtime_error when the address cannot
  // be bound or its queue cannot be filled.
  explicit UnansweredAddress(int port = 21);
  ~UnansweredAddress();
  UnansweredAddress(const UnansweredAddress&) = delete;
  UnansweredAddress& operator=(const UnansweredAddress&) = delete;

  const std::string& Address() const { return Address_; }
  int Port() const { return Port_; }

 private:
  socketapi::TSocket Listener_ = socketapi::kNoSocket;
  std::string Address_;
  int Port_ = 0;
  std::vector<TestSocket> Fillers_;
};

}  // namespace varnel::test
