#pragma once

#include <string>

#include "varnel/net/SocketApi.h"

namespace varnel::test {

// A loopback address and port where a connection is refused at once: the process holds the port
// bound but never listens on it, so no other test can start a server there meanwhile. The port is
// let go with the object.
class RefusingAddress {
 public:
  // Port `port` (0: one the system chooses) of `address` (IPv4 or IPv6 text, such as "::1"), or
  // of a random loopback address of the process's own when `address` is empty (port 21 is the one
  // the tool dials; binding it needs root). Throws std::runtime_error when no such port could be
  // bound.
  explicit RefusingAddress(int port = 21, const std::string& address = "");
  ~RefusingAddress();
  RefusingAddress(const RefusingAddress&) = delete;
  RefusingAddress& operator=(const RefusingAddress&) = delete;

  const std::string& Address() const { return Address_; }
  int Port() const { return Port_; }

 private:
  socketapi::TSocket Socket_ = socketapi::kNoSocket;
  std::string Address_;
  int Port_ = 0;
};

}  // namespace varnel::test
