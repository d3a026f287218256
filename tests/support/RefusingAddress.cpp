#include "support/RefusingAddress.h"

#include <stdexcept>

#include "support/LoopbackAddress.h"
#include "support/TestSocket.h"

namespace varnel::test {

namespace {

// Random addresses tried before giving up; one whose port is taken is given up for another.
constexpr int kAttempts = 64;

// A socket bound to address:port, not listening; kNoSocket with `error` set (a Windows Sockets
// error number, or a message) when it cannot be bound.
socketapi::TSocket BindOnly(const std::string& address, int port, std::string& error) {
  socketapi::TAddress local;
  try {
    local = MakeAddress(address, port);
  } catch (const std::runtime_error& e) {
    error = e.what();
    return socketapi::kNoSocket;
  }
  const socketapi::TSocket socket = socketapi::OpenStream(local.Family);
  if (socket != socketapi::kNoSocket && socketapi::Bind(socket, local) == 0) return socket;
  error = SocketErrorText(socketapi::LastError());
  if (socket != socketapi::kNoSocket) socketapi::Close(socket);
  return socketapi::kNoSocket;
}

}  // namespace

RefusingAddress::RefusingAddress(int port, const std::string& address) {
  const int attempts = address.empty() ? kAttempts : 1;
  std::string tried;
  std::string error;
  for (int attempt = 0; attempt < attempts && Socket_ == socketapi::kNoSocket; ++attempt) {
    tried = address.empty() ? RandomLoopbackAddress() : address;
    Socket_ = BindOnly(tried, port, error);
  }
  if (Socket_ == socketapi::kNoSocket) {
    throw std::runtime_error("cannot bind " + tried + ":" + std::to_string(port) + ": " + error);
  }
  Address_ = tried;
  Port_ = BoundPort(Socket_);
}

RefusingAddress::~RefusingAddress() { socketapi::Close(Socket_); }

}  // namespace varnel::test
