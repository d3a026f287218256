// The socket calls on POSIX systems: BSD sockets, errno translated through TIdStack's table.
#include "varnel/net/SocketApi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "varnel/net/IdStack.h"

namespace varnel::socketapi {
namespace {

sockaddr_in Pack(const TAddress& address) {
  sockaddr_in packed{};
  packed.sin_family = AF_INET;
  packed.sin_port = htons(address.Port);
  packed.sin_addr.s_addr = htonl(address.IP);
  return packed;
}

TAddress Unpack(const sockaddr_in& packed) {
  return TAddress{ntohl(packed.sin_addr.s_addr), ntohs(packed.sin_port)};
}

int Fd(TSocket socket) { return static_cast<int>(socket); }

// Repeats a call that a signal interrupted.
template <typename Call>
auto Retried(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

template <typename Value>
int SetOption(TSocket socket, int level, int name, const Value& value) {
  return setsockopt(Fd(socket), level, name, &value, sizeof value);
}

}  // namespace

int32_t Startup() noexcept { return 0; }
void Cleanup() noexcept {}

int32_t LastError() noexcept { return TIdStack::TranslateErrno(errno); }

TSocket OpenStream() noexcept { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int Close(TSocket socket) noexcept { return close(Fd(socket)); }

int Shutdown(TSocket socket, TShutdown how) noexcept {
  const int mode = how == TShutdown::Receive ? SHUT_RD
                   : how == TShutdown::Send  ? SHUT_WR
                                             : SHUT_RDWR;
  return shutdown(Fd(socket), mode);
}

// A receive blocked in another thread returns 0 once the socket is shut down.
int Interrupt(TSocket socket) noexcept { return shutdown(Fd(socket), SHUT_RDWR); }

int Bind(TSocket socket, const TAddress& address) noexcept {
  const sockaddr_in packed = Pack(address);
  return bind(Fd(socket), reinterpret_cast<const sockaddr*>(&packed), sizeof packed);
}

int Listen(TSocket socket, int backlog) noexcept { return listen(Fd(socket), backlog); }

TSocket Accept(TSocket listener, TAddress* peer) noexcept {
  sockaddr_in packed{};
  socklen_t length = sizeof packed;
  const int handle = Retried([&] {
    length = sizeof packed;
    return accept4(Fd(listener), reinterpret_cast<sockaddr*>(&packed), &length, SOCK_CLOEXEC);
  });
  if (handle >= 0 && peer != nullptr) *peer = Unpack(packed);
  return handle;
}

int Connect(TSocket socket, const TAddress& address) noexcept {
  const sockaddr_in packed = Pack(address);
  return connect(Fd(socket), reinterpret_cast<const sockaddr*>(&packed), sizeof packed);
}

int32_t FinishConnect(TSocket socket, int timeout) noexcept {
  pollfd entry{Fd(socket), POLLOUT, 0};
  const int ready = Retried([&] { return poll(&entry, 1, timeout); });
  if (ready < 0) return LastError();
  if (ready == 0) return kWSAETIMEDOUT;
  int outcome = 0;
  socklen_t length = sizeof outcome;
  if (getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &outcome, &length) != 0) return LastError();
  return TIdStack::TranslateErrno(outcome);
}

int LocalAddress(TSocket socket, TAddress& address) noexcept {
  sockaddr_in packed{};
  socklen_t length = sizeof packed;
  if (getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&packed), &length) != 0) return -1;
  address = Unpack(packed);
  return 0;
}

int PeerAddress(TSocket socket, TAddress& address) noexcept {
  sockaddr_in packed{};
  socklen_t length = sizeof packed;
  if (getpeername(Fd(socket), reinterpret_cast<sockaddr*>(&packed), &length) != 0) return -1;
  address = Unpack(packed);
  return 0;
}

long Recv(TSocket socket, void* buffer, size_t count) noexcept {
  return Retried([&] { return recv(Fd(socket), buffer, count, 0); });
}

long Send(TSocket socket, const void* buffer, size_t count) noexcept {
  return Retried([&] { return send(Fd(socket), buffer, count, MSG_NOSIGNAL); });
}

long Available(TSocket socket) noexcept {
  int count = 0;
  if (ioctl(Fd(socket), FIONREAD, &count) != 0) return -1;
  return count;
}

int Poll(TPollEntry* entries, size_t count, int timeout) noexcept {
  constexpr size_t kMaxEntries = 16;
  if (count > kMaxEntries) {
    errno = EINVAL;
    return -1;
  }
  pollfd system[kMaxEntries];
  for (size_t i = 0; i < count; ++i) {
    const short events = static_cast<short>(((entries[i].Events & kPollIn) != 0 ? POLLIN : 0) |
                                            ((entries[i].Events & kPollOut) != 0 ? POLLOUT : 0));
    system[i] = pollfd{Fd(entries[i].Socket), events, 0};
  }
  const int ready = Retried([&] { return poll(system, count, timeout); });
  for (size_t i = 0; i < count; ++i) {
    const short got = ready > 0 ? system[i].revents : 0;
    entries[i].Revents = static_cast<short>(
        ((got & POLLIN) != 0 ? kPollIn : 0) | ((got & POLLOUT) != 0 ? kPollOut : 0) |
        ((got & POLLERR) != 0 ? kPollError : 0) | ((got & POLLHUP) != 0 ? kPollHangUp : 0));
  }
  return ready;
}

int SetNonBlocking(TSocket socket, bool on) noexcept {
  const int flags = fcntl(Fd(socket), F_GETFL);
  if (flags < 0) return -1;
  return fcntl(Fd(socket), F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

int SetReceiveTimeout(TSocket socket, int timeout) noexcept {
  const timeval wait{timeout / 1000, static_cast<suseconds_t>((timeout % 1000) * 1000)};
  return SetOption(socket, SOL_SOCKET, SO_RCVTIMEO, wait);
}

int SetNoDelay(TSocket socket, bool on) noexcept {
  return SetOption(socket, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

int SetReuseAddress(TSocket socket, bool on) noexcept {
  return SetOption(socket, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

int SetLinger(TSocket socket, bool on, int seconds) noexcept {
  return SetOption(socket, SOL_SOCKET, SO_LINGER, linger{on ? 1 : 0, seconds});
}

int SetReceiveBuffer(TSocket socket, int bytes) noexcept {
  return SetOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

int SetSendBuffer(TSocket socket, int bytes) noexcept {
  return SetOption(socket, SOL_SOCKET, SO_SNDBUF, bytes);
}

// sendfile has no MSG_NOSIGNAL: a peer that has gone would raise SIGPIPE and end a program that
// did not ignore it. The signal is blocked for the call, and one that the call raised is taken
// back out of the thread's pending set; the failure is reported all the same.
long SendFile(TSocket socket, int file, int64_t& offset, int64_t count, int32_t& error) noexcept {
  sigset_t pipe, saved, pendingBefore;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigpending(&pendingBefore);
  const bool alreadyPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe, &saved);
  off_t position = static_cast<off_t>(offset);
  const ssize_t n = sendfile(Fd(socket), file, &position, static_cast<size_t>(count));
  error = n < 0 ? LastError() : 0;
  // A peer that has gone gives EPIPE, which is the shut-down number, and SIGPIPE.
  if (error == kWSAESHUTDOWN && !alreadyPending) {
    const timespec now{0, 0};
    sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  offset = position;
  return n;
}

bool Resolve(const std::string& host, uint32_t& ip) noexcept {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  ip = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  return true;
}

}  // namespace varnel::socketapi
