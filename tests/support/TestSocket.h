#pragma once

#include <string>

namespace varnel::test {

// A TCP socket on IPv4 that the test drives by hand, the far end of what the library under test
// does: non-blocking and close-on-exec, closed with the object (the moved-from object holds none).
// Connects are bounded, so a peer that never answers fails the test instead of hanging it.
class TestSocket {
 public:
  // Makes the socket; throws std::runtime_error when the system gives none.
  TestSocket();
  ~TestSocket();
  TestSocket(TestSocket&& other) noexcept;
  TestSocket& operator=(TestSocket&& other) noexcept;
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  // The descriptor, -1 once released or reset.
  int Fd() const { return Fd_; }
  // Hands the descriptor to the caller, who closes it.
  int Release();

  // Binds the local end to `address`, on a port the system chooses; 0 or the errno of the failure.
  // Only before a connect.
  int BindTo(const std::string& address);
  // Starts a connect to address:port: 0 when it completed at once, EINPROGRESS while it is under
  // way (the socket turns writable when it ends), another errno when it failed. For a caller that
  // waits in a loop of its own; see Connect.
  int StartConnect(const std::string& address, int port);
  // How the connect under way ended, once the socket is writable: 0 or the errno of the failure.
  int ConnectResult() const;
  // StartConnect, then waits at most `boundMs` for it to end: 0 or the errno of the failure,
  // ETIMEDOUT when the bound passed first (the connect may still be under way then).
  int Connect(const std::string& address, int port, int boundMs);

  // The local address and port, as the system reports them.
  std::string LocalIP() const;
  int LocalPort() const;

  // Closes the socket with a reset (SO_LINGER 0) instead of an orderly close.
  void Reset();

 private:
  int Fd_ = -1;
};

// Closes `fd` with a reset (SO_LINGER 0): the peer's next read fails with ECONNRESET instead of
// seeing the end of the stream.
void CloseWithReset(int fd);

// Connects a socket of its own to address:port, waiting at most `boundMs`, and closes it again:
// 0, or the errno of the failure (ECONNREFUSED where nothing listens, ETIMEDOUT when the bound
// passed first).
int ConnectError(const std::string& address, int port, int boundMs);

}  // namespace varnel::test
