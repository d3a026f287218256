#pragma once

// Private to the socket calls: what their shared part (varnel/net/SocketApi.cpp) needs from the
// Windows backend (this folder's SocketApi.cpp), which defines what is declared here. Not
// installed.

#include <winsock2.h>
#include <ws2tcpip.h>

#include "varnel/net/SocketApi.h"

namespace varnel::socketapi::sys {

using TNativeSocket = SOCKET;
using TAddressLength = int;

inline TNativeSocket Native(TSocket socket) { return static_cast<TNativeSocket>(socket); }

// accept; the new socket is not inherited by child processes. kNoSocket on failure.
TSocket AcceptNotInherited(TSocket listener, sockaddr* address, TAddressLength* length) noexcept;

}  // namespace varnel::socketapi::sys
