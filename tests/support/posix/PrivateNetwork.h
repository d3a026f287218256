#pragma once

#include <string>
#include <vector>

namespace varnel::test {

// A network of the test's own (Linux): the constructor moves the calling thread into a new network
// namespace (unshare CLONE_NEWNET), brings its loopback interface up, with 127.0.0.1 and ::1 as
// always, and adds each of `addresses` (IPv6 text, such as "fd00:7661::2") to it as a /128,
// through iproute2's ip. Such an address stands beside ::1 as a second local IPv6 address, which
// the machine's own network does not have; and the namespace's ports are its own, port 21 of ::1
// among them.
//
// Threads and child processes take the namespace of the thread that makes them, so the test makes
// this on its main thread before any thread of its own starts, and everything it starts afterwards
// (the scripted server's thread, the tool) is inside. The destructor moves the thread back to the
// namespace it came from; sockets made inside stay inside, and are closed by then.
//
// Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN). Throws std::runtime_error saying which step failed
// when the namespace cannot be made or set up: a test that needs it fails, it does not skip.
class PrivateNetwork {
 public:
  explicit PrivateNetwork(const std::vector<std::string>& addresses);
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

 private:
  // The namespace the thread came from, open so that it can go back there.
  int Original_ = -1;
};

}  // namespace varnel::test
