/*
 * Owns one non-blocking stream socket for a test, which can bind it, connect it within a bound,
 * and close or reset it. Set-up failures and addresses that do not parse throw, while bind and
 * connect return an error number, 0 for success, for the test to compare. The family is fixed at
 * construction, and an address of the other one is refused before the system is asked.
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
  if (!socketapi::ParseAddress(address, result)) {
    throw std::runtime_error("not an IPv4 or IPv6 address: " + address);
  }
  // Ports must lie in 0 to 65535: the cast keeps the low 16 bits, so 65536 would become 0.
  result.Port = static_cast<uint16_t>(port);
  return result;
}

socketapi::TFamily FamilyOf(const std::string& address) { return MakeAddress(address, 0).Family; }

TestSocket::TestSocket(socketapi::TFamily family)
    : Handle_(socketapi::OpenStream(family)), Family_(family) {
  if (Handle_ == socketapi::kNoSocket) {
    throw std::runtime_error("socket: " + SocketErrorText(socketapi::LastError()));
  }
  if (socketapi::SetNonBlocking(Handle_, true) != 0) {
    // Read before the close, which may overwrite it. The destructor does not run when a
    // constructor throws, so the handle is closed here.
    const int32_t error = socketapi::LastError();
    socketapi::Close(std::exchange(Handle_, socketapi::kNoSocket));
    throw std::runtime_error("non-blocking socket: " + SocketErrorText(error));
  }
}

TestSocket::~TestSocket() {
  if (Handle_ != socketapi::kNoSocket) socketapi::Close(Handle_);
}

TestSocket TestSocket::For(const std::string& address) { return TestSocket(FamilyOf(address)); }

TestSocket::TestSocket(TestSocket&& other) noexcept
    : Handle_(std::exchange(other.Handle_, socketapi::kNoSocket)), Family_(other.Family_) {}

TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
  // Without this check a self-move would close the handle and then keep its stale number.
  if (this != &other) {
    if (Handle_ != socketapi::kNoSocket) socketapi::Close(Handle_);
    Handle_ = std::exchange(other.Handle_, socketapi::kNoSocket);
    Family_ = other.Family_;
  }
  return *this;
}

// The caller must close the handle from here on; the destructor no longer does.
socketapi::TSocket TestSocket::Release() { return std::exchange(Handle_, socketapi::kNoSocket); }

int32_t TestSocket::BindTo(const std::string& address) {
  const socketapi::TAddress local = MakeAddress(address, 0);
  // The systems tell a bind of the other family by different numbers (or by "invalid argument").
  if (local.Family != Family_) return kWSAEAFNOSUPPORT;
  return socketapi::Bind(Handle_, local) == 0 ? 0 : socketapi::LastError();
}

int32_t TestSocket::StartConnect(const std::string& address, int port) {
  const socketapi::TAddress peer = MakeAddress(address, port);
  if (peer.Family != Family_) return kWSAEAFNOSUPPORT;
  if (socketapi::Connect(Handle_, peer) == 0) return 0;
  const int32_t error = socketapi::LastError();
  // Windows says "would block" where POSIX systems say "in progress"; both mean the same here.
  return error == kWSAEWOULDBLOCK ? kWSAEINPROGRESS : error;
}

int32_t TestSocket::ConnectResult() const { return socketapi::FinishConnect(Handle_, 0); }

int32_t TestSocket::Connect(const std::string& address, int port, int boundMs) {
  const int32_t started = StartConnect(address, port);
  // A connect that succeeded or failed at once has nothing to wait for, so boundMs goes unused.
  if (started != kWSAEINPROGRESS) return started;
  return socketapi::FinishConnect(Handle_, boundMs);
}

std::string TestSocket::LocalIP() const {
  socketapi::TAddress local;
  socketapi::LocalAddress(Handle_, local);
  return socketapi::FormatAddress(local);
}

int TestSocket::LocalPort() const {
  socketapi::TAddress local;
  socketapi::LocalAddress(Handle_, local);
  return local.Port;
}

void TestSocket::Reset() {
  // Emptied first, so that neither the destructor nor a second Reset closes the same number again.
  if (Handle_ != socketapi::kNoSocket) CloseWithReset(std::exchange(Handle_, socketapi::kNoSocket));
}

void CloseWithReset(socketapi::TSocket socket) {
  // Must precede the close: lingering for zero seconds makes TCP drop unsent data and send a
  // reset.
  socketapi::SetLinger(socket, true, 0);
  socketapi::Close(socket);
}

int32_t ConnectError(const std::string& address, int port, int boundMs) {
  // The temporary socket closes when this statement ends, so even a successful connection does not
  // outlive the call.
  return TestSocket::For(address).Connect(address, port, boundMs);
}

}  // namespace varnel::test
