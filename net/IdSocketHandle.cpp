#include "varnel/net/IdSocketHandle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "varnel/connection/IdException.h"
#include "varnel/net/IdStack.h"

namespace varnel {
namespace {

sockaddr_in MakeAddress(const std::string& ip, int32_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (ip.empty()) {
    address.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    TIdStack::RaiseSocketError(10049);  // Cannot assign requested address.
  }
  return address;
}

void Unpack(const sockaddr_in& address, std::string& ip, int32_t& port) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(address.sin_port);
}

}  // namespace

TIdSocketHandle::~TIdSocketHandle() { CloseSocket(); }

void TIdSocketHandle::AllocateSocket() {
  CloseSocket();
  const int handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) throw EIdInvalidSocket();
  Handle_ = handle;
}

void TIdSocketHandle::Bind() {
  const sockaddr_in address = MakeAddress(IP_, Port_);
  if (bind(Handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EADDRINUSE) throw EIdCouldNotBindSocket();
    TIdStack::RaiseSocketError(TIdStack::LastError());
  }
  ReadLocalAddress();
}

void TIdSocketHandle::Listen(int backlog) {
  TIdStack::CheckForSocketError(listen(Handle_, backlog));
}

void TIdSocketHandle::Accept(int listener) {
  int handle;
  do {
    handle = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (handle < 0 && errno == EINTR);
  TIdStack::CheckForSocketError(handle);
  Handle_ = handle;
  ReadLocalAddress();
  ReadPeerAddress();
}

void TIdSocketHandle::Attach(int handle) {
  Handle_ = handle;
  ReadLocalAddress();
}

void TIdSocketHandle::Connect(const std::string& ip, int32_t port) {
  if (port < 1 || port > 65535) TIdStack::RaiseSocketError(10022);  // Invalid argument.
  const sockaddr_in address = MakeAddress(ip, port);
  int result = connect(Handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (result != 0 && errno == EINTR) {
    // An interrupted connect goes on in the background; wait for its outcome.
    pollfd entry{Handle_, POLLOUT, 0};
    while (poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(Handle_, SOL_SOCKET, SO_ERROR, &error, &length);
    errno = error;
    result = error == 0 ? 0 : -1;
  }
  TIdStack::CheckForSocketError(result);
  ReadLocalAddress();
  ReadPeerAddress();
}

void TIdSocketHandle::SetNoDelay(bool on) {
  const int value = on ? 1 : 0;
  TIdStack::CheckForSocketError(
      setsockopt(Handle_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value));
}

bool TIdSocketHandle::Readable(int32_t timeout) {
  if (!HandleAllocated()) throw EIdConnClosedGracefully();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
  pollfd entry{Handle_, POLLIN, 0};
  while (true) {
    int wait = -1;
    if (timeout != kNoTimeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(left < 0 ? 0 : left);
    }
    const int result = poll(&entry, 1, wait);
    if (result >= 0) return result > 0;
    if (errno != EINTR) return false;
  }
}

long TIdSocketHandle::Recv(void* buffer, size_t count) noexcept {
  long result;
  do {
    result = recv(Handle_, buffer, count, 0);
  } while (result < 0 && errno == EINTR);
  return result;
}

long TIdSocketHandle::Send(const void* buffer, size_t count) noexcept {
  long result;
  do {
    result = send(Handle_, buffer, count, MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  return result;
}

void TIdSocketHandle::CloseSocket() noexcept {
  if (HandleAllocated()) {
    shutdown(Handle_, SHUT_WR);
    close(Handle_);
  }
  Reset();
}

void TIdSocketHandle::Reset() noexcept {
  Handle_ = kInvalidSocket;
  IP_.clear();
  Port_ = 0;
  PeerIP_.clear();
  PeerPort_ = 0;
}

void TIdSocketHandle::ReadLocalAddress() {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  TIdStack::CheckForSocketError(
      getsockname(Handle_, reinterpret_cast<sockaddr*>(&address), &length));
  Unpack(address, IP_, Port_);
}

void TIdSocketHandle::ReadPeerAddress() {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  TIdStack::CheckForSocketError(
      getpeername(Handle_, reinterpret_cast<sockaddr*>(&address), &length));
  Unpack(address, PeerIP_, PeerPort_);
}

}  // namespace varnel
