#pragma once

#include <string>

#include "varnel/net/SocketApi.h"

namespace varnel::test {

// The one IPv6 loopback address, shared by every test on the machine: a test that serves on its
// port 21 carries the ctest label ipv6 (support/TestLabels.h), so that no two such tests run at
// once; other ports of it the system chooses.
inline const std::string kIPv6Loopback = "::1";

// Picks a loopback address of the form 127.a.b.c at random, outside 127.0.0.0/16 (so never
// 127.0.0.1, the local address every client here gets) and never a network or broadcast address.
std::string RandomLoopbackAddress();

// Binds a listening TCP socket (blocking, not inherited, backlog 8) to `port` of a random loopback
// address of the process's own and stores it in `socket`; the caller owns it (socketapi::Close).
// An address whose port is taken is given up for another one, so tests run in parallel never
// meet. `port` 0 lets the system choose the port. Returns the dotted address; throws
// std::runtime_error when no address could be bound.
std::string ClaimLoopbackPort(int port, socketapi::TSocket& socket);

// ClaimLoopbackPort for port 21, the port the tool always dials. Binding it needs root.
std::string ClaimLoopbackPort21(socketapi::TSocket& socket);

// A listening socket like ClaimLoopbackPort's on port 21 of `address` itself, such as ::1, the one
// IPv6 loopback address, which every test serving there shares with the rest of the machine: the
// ctest label ipv6 keeps this run's tests apart, but a process outside the run (another
// checkout's tests) may hold the port a while, so a port in use is tried again for up to
// `waitMs`. Throws std::runtime_error when it cannot be bound.
socketapi::TSocket ClaimPort21(const std::string& address, int waitMs = 30000);

// ClaimLoopbackPort for a port the system chooses, where only the socket matters (one to hand to a
// ScriptedFtpServer, which tells its address and port). Returns the socket; the caller owns it.
socketapi::TSocket ClaimLoopbackListener();

// The port a bound socket has, read back from the system.
int BoundPort(socketapi::TSocket socket);

}  // namespace varnel::test
