#include "varnel/net/IdSocketHandle.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "varnel/net/IdSocketException.h"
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
    TIdStack::RaiseSocketError(kWSAEADDRNOTAVAIL);
  }
  return address;
}

// What poll takes for the time left to the deadline: -1 waits without limit.
int PollWait(const TDeadline& deadline) noexcept {
  return deadline.Bounded() ? deadline.MillisecondsLeft() : -1;
}

// Raises EIdSocketError for a system call that gave -1. Called straight after the call, so that
// the error it reads is that call's.
void CheckCall(long result) {
  if (result == -1) TIdStack::RaiseSocketError(TIdStack::LastError());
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
  SetHandle(handle);
}

void TIdSocketHandle::Bind() {
  const sockaddr_in address = MakeAddress(IP_, Port_);
  if (bind(Handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int32_t error = TIdStack::LastError();
    if (error == kWSAEADDRINUSE) throw EIdCouldNotBindSocket();
    TIdStack::RaiseSocketError(error);
  }
  ReadLocalAddress();
}

void TIdSocketHandle::Listen(int backlog) { CheckCall(listen(Handle_, backlog)); }

void TIdSocketHandle::Accept(int listener) {
  int handle;
  // The peer's address comes with the connection: a peer that resets it at once still has one,
  // so that a listener can tell whose connection it was.
  sockaddr_in peer{};
  socklen_t length;
  do {
    length = sizeof peer;
    handle = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  } while (handle < 0 && errno == EINTR);
  CheckCall(handle);
  SetHandle(handle);
  Unpack(peer, PeerIP_, PeerPort_);
  ReadLocalAddress();
}

void TIdSocketHandle::Attach(int handle) {
  SetHandle(handle);
  ReadLocalAddress();
}

void TIdSocketHandle::Connect(const std::string& ip, int32_t port, int32_t timeout) {
  if (port < 1 || port > 65535) TIdStack::RaiseSocketError(kWSAEINVAL);
  const sockaddr_in address = MakeAddress(ip, port);
  const TDeadline deadline = TDeadline::After(timeout);
  // A bounded connect runs without blocking and waits for its outcome below; the socket blocks
  // again afterwards.
  const int flags = fcntl(Handle_, F_GETFL);
  if (deadline.Bounded()) fcntl(Handle_, F_SETFL, flags | O_NONBLOCK);
  int32_t error = 0;
  if (connect(Handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = TIdStack::LastError();
  }
  if (error == kWSAEINTR || error == kWSAEINPROGRESS) {
    // The connect goes on in the background; wait for its outcome.
    pollfd entry{Handle_, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&entry, 1, PollWait(deadline));
    } while (ready < 0 && errno == EINTR);
    int outcome = ETIMEDOUT;
    if (ready > 0) {
      socklen_t length = sizeof outcome;
      getsockopt(Handle_, SOL_SOCKET, SO_ERROR, &outcome, &length);
    }
    error = TIdStack::TranslateErrno(outcome);
  }
  if (deadline.Bounded()) fcntl(Handle_, F_SETFL, flags);
  if (error != 0) TIdStack::RaiseSocketError(error);
  ReadLocalAddress();
  ReadPeerAddress();
}

void TIdSocketHandle::SetNoDelay(bool on) {
  const int value = on ? 1 : 0;
  CheckCall(setsockopt(Handle_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value));
}

bool TIdSocketHandle::Readable(int32_t timeout) {
  if (!HandleAllocated()) throw EIdConnClosedGracefully();
  // A negative timeout other than kNoTimeout asks for no wait at all.
  const TDeadline deadline =
      TDeadline::After(timeout == kNoTimeout ? kNoTimeout : std::max(timeout, 0));
  pollfd entry{Handle_, POLLIN, 0};
  while (true) {
    const int result = poll(&entry, 1, PollWait(deadline));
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

void TIdSocketHandle::SetReceiveTimeout(int32_t timeout) {
  if (timeout < 0) timeout = kNoTimeout;
  if (timeout == ReceiveTimeout_ || !HandleAllocated()) return;
  // A zero time means "no limit" to the system; the shortest bound it can take is 1 us.
  timeval wait{timeout / 1000, static_cast<suseconds_t>((timeout % 1000) * 1000)};
  if (timeout == 0) wait.tv_usec = 1;
  if (timeout == kNoTimeout) wait = timeval{0, 0};
  CheckCall(setsockopt(Handle_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait));
  ReceiveTimeout_ = timeout;
}

void TIdSocketHandle::Interrupt() noexcept {
  const std::lock_guard<std::mutex> lock(HandleLock_);
  if (Handle_ != kInvalidSocket) shutdown(Handle_, SHUT_RDWR);
}

void TIdSocketHandle::SetHandle(int handle) noexcept {
  const std::lock_guard<std::mutex> lock(HandleLock_);
  Handle_ = handle;
  ReceiveTimeout_ = kNoTimeout;
}

void TIdSocketHandle::CloseSocket() noexcept {
  if (HandleAllocated()) {
    // Closed under the lock, so that an Interrupt from another thread cannot reach the number
    // after the system has handed it to a new descriptor.
    const std::lock_guard<std::mutex> lock(HandleLock_);
    shutdown(Handle_, SHUT_WR);
    close(Handle_);
    Handle_ = kInvalidSocket;
  }
  Reset();
}

void TIdSocketHandle::Reset() noexcept {
  SetHandle(kInvalidSocket);
  IP_.clear();
  Port_ = 0;
  PeerIP_.clear();
  PeerPort_ = 0;
}

void TIdSocketHandle::ReadLocalAddress() {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  CheckCall(getsockname(Handle_, reinterpret_cast<sockaddr*>(&address), &length));
  Unpack(address, IP_, Port_);
}

void TIdSocketHandle::ReadPeerAddress() {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  CheckCall(getpeername(Handle_, reinterpret_cast<sockaddr*>(&address), &length));
  Unpack(address, PeerIP_, PeerPort_);
}

}  // namespace varnel
