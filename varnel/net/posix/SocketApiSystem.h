#pragma once

// Private to the socket calls: what their shared part (varnel/net/SocketApi.cpp) needs from the
// POSIX backend (this folder's SocketApi.cpp), which defines what is declared here. Not installed.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>

#include "varnel/net/SocketApi.h"

namespace varnel::socketapi::sys {

using TNativeSocket = int;
using TAddressLength = socklen_t;

inline TNativeSocket Native(TSocket socket) { return static_cast<TNativeSocket>(socket); }

// accept, repeated when a signal interrupts it; the new socket is not inherited by child
// processes. kNoSocket on failure.
TSocket AcceptNotInherited(TSocket listener, sockaddr* address, TAddressLength* length) noexcept;

// The Windows Sockets error number of an errno value (ECONNREFUSED gives 10061, ...): the one
// translation of system errors in the socket layer. Values without a counterpart pass unchanged.
int32_t TranslateErrno(int err) noexcept;

}  // namespace varnel::socketapi::sys
