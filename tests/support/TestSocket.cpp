/*
 * Drives a non-blocking TCP socket for the tests through socketapi. The handle has one owner at a
 * time: a move, Release or Reset leaves kNoSocket behind, which tells the destructor that there is
 * nothing to close. Setting up throws, while binding and connecting return an error number, and a
 * bounded connect is a started one followed by a wait.
 */
#include "support/TestSocket.h"

#include <stdexcept>
#include <utility>

#include "varnel/net/IdStack.h"

namespace varnel::test {

std::string SocketErrorText(int32_t number) {
  return std::string(TIdStack::ErrorDescription(number)) + " (" + std::to_string(number) + ")";
}

socketapi::TAddress MakeAddress(const std::string& address, int port) {
  socketapi::TAddress result;
  if (!socketapi::ParseIP(address, result.IP)) {
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  result.Port = static_cast<uint16_t>(port);
  return result;
}

TestSocket::TestSocket() : Handle_(socketapi::OpenStream()) {
  if (Handle_ == socketapi::kNoSocket) {
    throw std::runtime_error("socket: " + SocketErrorText(socketapi::LastError()));
  }
  if (socketapi::SetNonBlocking(Handle_, true) != 0) {
    // Read before Close, which could change the last error. The destructor does not run for an
    // object whose constructor throws, so the handle has to be closed here.
    const int32_t error = socketapi::LastError();
    socketapi::Close(std::exchange(Handle_, socketapi::kNoSocket));
    throw std::runtime_error("non-blocking socket: " + SocketErrorText(error));
  }
}

TestSocket::~TestSocket() {
  if (Handle_ != socketapi::kNoSocket) socketapi::Close(Handle_);
}

TestSocket::TestSocket(TestSocket&& other) noexcept
    : Handle_(std::exchange(other.Handle_, socketapi::kNoSocket)) {}

TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
  // Without this test a self-move would close the socket and keep the closed handle.
  if (this != &other) {
    if (Handle_ != socketapi::kNoSocket) socketapi::Close(Handle_);
    Handle_ = std::exchange(other.Handle_, socketapi::kNoSocket);
  }
  return *this;
}

socketapi::TSocket TestSocket::Release() { return std::exchange(Handle_, socketapi::kNoSocket); }

int32_t TestSocket::BindTo(const std::string& address) {
  return socketapi::Bind(Handle_, MakeAddress(address, 0)) == 0 ? 0 : socketapi::LastError();
}

int32_t TestSocket::StartConnect(const std::string& address, int port) {
  if (socketapi::Connect(Handle_, MakeAddress(address, port)) == 0) return 0;
  const int32_t error = socketapi::LastError();
  // Windows says "would block" where POSIX systems say "in progress"; both mean the same here.
  return error == kWSAEWOULDBLOCK ? kWSAEINPROGRESS : error;
}

int32_t TestSocket::ConnectResult() const { return socketapi::FinishConnect(Handle_, 0); }

int32_t TestSocket::Connect(const std::string& address, int port, int boundMs) {
  const int32_t started = StartConnect(address, port);
  // Both 0 and a real failure are final; only a connect under way is waited for.
  if (started != kWSAEINPROGRESS) return started;
  return socketapi::FinishConnect(Handle_, boundMs);
}

std::string TestSocket::LocalIP() const {
  socketapi::TAddress local;
  socketapi::LocalAddress(Handle_, local);
  return socketapi::FormatIP(local.IP);
}

int TestSocket::LocalPort() const {
  socketapi::TAddress local;
  socketapi::LocalAddress(Handle_, local);
  return local.Port;
}

void TestSocket::Reset() {
  if (Handle_ != socketapi::kNoSocket) CloseWithReset(std::exchange(Handle_, socketapi::kNoSocket));
}

void CloseWithReset(socketapi::TSocket socket) {
  // Must come before Close: a linger time of zero makes the close drop unsent data and send a
  // reset.
  socketapi::SetLinger(socket, true, 0);
  socketapi::Close(socket);
}

int32_t ConnectError(const std::string& address, int port, int boundMs) {
  // The temporary lives to the end of the full expression, so its socket closes only once the
  // result is known.
  return TestSocket().Connect(address, port, boundMs);
}

}  // namespace varnel::test
