#pragma once

#include <cstdint>
#include <string>

#include "varnel/net/IdStack.h"
#include "varnel/net/SocketApi.h"

namespace varnel::test {

// Windows Sockets error numbers that tests name besides those of net/IdStack.h. Every socket
// failure the test kit reports is such a number, on every system (socketapi::LastError).
inline constexpr int32_t kWSAECONNREFUSED = 10061;

// "Connection refused. (10061)": the description of a Windows Sockets error number and the number,
// for the messages of the test kit.
std::string SocketErrorText(int32_t number);

// A TCP socket of one family that the test drives by hand, the far end of what the library under
// test does: non-blocking and not inherited by child processes, closed with the object (the
// moved-from object holds none). Connects are bounded, so a peer that never answers fails the test
// instead of hanging it.
class TestSocket {
 public:
  // Makes the socket; throws std::runtime_error when the system gives none.
  explicit TestSocket(socketapi::TFamily family = socketapi::TFamily::IPv4);
  // A socket of the family of `address` (IPv4 or IPv6 text); throws std::runtime_error for text
  // that is neither, or when the system gives no socket.
  static TestSocket For(const std::string& address);
  ~TestSocket();
  TestSocket(TestSocket&& other) noexcept;
  TestSocket& operator=(TestSocket&& other) noexcept;
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  // The socket, socketapi::kNoSocket once released or reset.
  socketapi::TSocket Handle() const { return Handle_; }
  socketapi::TFamily Family() const { return Family_; }
  // Hands the socket to the caller, who closes it (socketapi::Close).
  socketapi::TSocket Release();

  // Binds the local end to `address`, on a port the system chooses: 0 or the Windows Sockets
  // error number of the failure (kWSAEAFNOSUPPORT for an address of the other family). Only before
  // a connect.
  int32_t BindTo(const std::string& address);
  // Starts a connect to address:port: 0 when it completed at once, kWSAEINPROGRESS while it is
  // under way (the socket turns writable when it ends; on every system, though Windows itself says
  // 10035), another error number when it failed (kWSAEAFNOSUPPORT for an address of the other
  // family). For a caller that waits in a loop of its own; see Connect.
  int32_t StartConnect(const std::string& address, int port);
  // How the connect under way ended, once the socket is writable or reports an error: 0 or the
  // error number of the failure.
  int32_t ConnectResult() const;
  // StartConnect, then waits at most `boundMs` for it to end: 0 or the error number of the
  // failure, kWSAETIMEDOUT when the bound passed first (the connect may still be under way then).
  int32_t Connect(const std::string& address, int port, int boundMs);

  // The local address (FormatAddress: dotted or canonical IPv6 text) and port, as the system
  // reports them.
  std::string LocalIP() const;
  int LocalPort() const;

  // Closes the socket with a reset (SO_LINGER 0) instead of an orderly close.
  void Reset();

 private:
  socketapi::TSocket Handle_ = socketapi::kNoSocket;
  socketapi::TFamily Family_ = socketapi::TFamily::IPv4;
};

// Closes `socket` with a reset (SO_LINGER 0): the peer's next receive fails with kWSAECONNRESET
// instead of seeing the end of the stream.
void CloseWithReset(socketapi::TSocket socket);

// Connects a socket of its own, of the address's family, to address:port, waiting at most
// `boundMs`, and closes it again: 0, or the error number of the failure (kWSAECONNREFUSED where
// nothing listens, kWSAETIMEDOUT when the bound passed first).
int32_t ConnectError(const std::string& address, int port, int boundMs);

// The address for IPv4 or IPv6 text (socketapi::ParseAddress: dotted, or IPv6 without brackets)
// and a port; throws std::runtime_error for text that is neither.
socketapi::TAddress MakeAddress(const std::string& address, int port);

// The family of IPv4 or IPv6 text; throws std::runtime_error for text that is neither.
socketapi::TFamily FamilyOf(const std::string& address);

}  // namespace varnel::test
