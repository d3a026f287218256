// The socket calls on Windows: Windows Sockets 2. The error numbers are the system's own.
#include "varnel/net/SocketApi.h"

#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "varnel/net/IdStack.h"

namespace varnel::socketapi {
namespace {

SOCKET Sock(TSocket socket) { return static_cast<SOCKET>(socket); }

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

// The system takes at most INT_MAX bytes in one call.
int CallSize(size_t count) { return static_cast<int>(std::min<size_t>(count, INT_MAX)); }

// Sockets are handles: a program started by this one must not inherit them.
TSocket NotInherited(SOCKET socket) {
  if (socket != INVALID_SOCKET) {
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  }
  return static_cast<TSocket>(socket);
}

template <typename Value>
int SetOption(TSocket socket, int level, int name, const Value& value) {
  return setsockopt(Sock(socket), level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

int ReceiveTimeout(TSocket socket) {
  DWORD timeout = 0;
  int length = sizeof timeout;
  getsockopt(Sock(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), &length);
  return static_cast<int>(timeout);
}

// A send to a connection that the peer reset fails with 10054 here for as long as the socket
// lives; POSIX systems report such sends as a shut-down connection (EPIPE, 10058), on which the
// layers above drop the socket. Both report the same here.
int SendSome(SOCKET socket, const char* bytes, int count) {
  const int n = send(socket, bytes, count, 0);
  if (n == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET) WSASetLastError(WSAESHUTDOWN);
  return n;
}

timeval* SelectWait(int timeout, timeval& wait) {
  if (timeout < 0) return nullptr;
  wait.tv_sec = timeout / 1000;
  wait.tv_usec = (timeout % 1000) * 1000;
  return &wait;
}

}  // namespace

int32_t Startup() noexcept {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data);
}

void Cleanup() noexcept { WSACleanup(); }

int32_t LastError() noexcept { return WSAGetLastError(); }

TSocket OpenStream() noexcept { return NotInherited(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }

int Close(TSocket socket) noexcept { return closesocket(Sock(socket)); }

int Shutdown(TSocket socket, TShutdown how) noexcept {
  const int mode = how == TShutdown::Receive ? SD_RECEIVE
                   : how == TShutdown::Send  ? SD_SEND
                                             : SD_BOTH;
  return shutdown(Sock(socket), mode);
}

// A shut-down socket does not wake a receive blocked on it in another thread here, so the
// pending call is cancelled too; Recv reports the cancelled call as the end of the data.
int Interrupt(TSocket socket) noexcept {
  const int result = shutdown(Sock(socket), SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(Sock(socket)), nullptr);
  return result;
}

int Bind(TSocket socket, const TAddress& address) noexcept {
  const sockaddr_in packed = Pack(address);
  return bind(Sock(socket), reinterpret_cast<const sockaddr*>(&packed), sizeof packed);
}

int Listen(TSocket socket, int backlog) noexcept { return listen(Sock(socket), backlog); }

TSocket Accept(TSocket listener, TAddress* peer) noexcept {
  sockaddr_in packed{};
  int length = sizeof packed;
  const SOCKET accepted = accept(Sock(listener), reinterpret_cast<sockaddr*>(&packed), &length);
  if (accepted != INVALID_SOCKET && peer != nullptr) *peer = Unpack(packed);
  return NotInherited(accepted);
}

int Connect(TSocket socket, const TAddress& address) noexcept {
  const sockaddr_in packed = Pack(address);
  return connect(Sock(socket), reinterpret_cast<const sockaddr*>(&packed), sizeof packed);
}

int32_t FinishConnect(TSocket socket, int timeout) noexcept {
  // A connect that fails shows in the exception set, one that is made in the write set.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(Sock(socket), &writable);
  FD_SET(Sock(socket), &failed);
  timeval wait{};
  const int ready = select(0, nullptr, &writable, &failed, SelectWait(timeout, wait));
  if (ready == SOCKET_ERROR) return WSAGetLastError();
  if (ready == 0) return kWSAETIMEDOUT;
  int outcome = 0;
  int length = sizeof outcome;
  if (getsockopt(Sock(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&outcome), &length) !=
      0) {
    return WSAGetLastError();
  }
  return outcome;
}

int LocalAddress(TSocket socket, TAddress& address) noexcept {
  sockaddr_in packed{};
  int length = sizeof packed;
  if (getsockname(Sock(socket), reinterpret_cast<sockaddr*>(&packed), &length) != 0) return -1;
  address = Unpack(packed);
  return 0;
}

int PeerAddress(TSocket socket, TAddress& address) noexcept {
  sockaddr_in packed{};
  int length = sizeof packed;
  if (getpeername(Sock(socket), reinterpret_cast<sockaddr*>(&packed), &length) != 0) return -1;
  address = Unpack(packed);
  return 0;
}

long Recv(TSocket socket, void* buffer, size_t count) noexcept {
  const int n = recv(Sock(socket), static_cast<char*>(buffer), CallSize(count), 0);
  if (n != SOCKET_ERROR) return n;
  const int error = WSAGetLastError();
  // Only Interrupt cancels a receive or shuts the receiving side down: either ends the data, as
  // a shut-down socket does on POSIX, where a receive then returns 0.
  if (error == WSA_OPERATION_ABORTED || error == WSAEINTR || error == WSAESHUTDOWN) return 0;
  // A receive whose time bound ran out is reported as 10060 here and as 10035 on POSIX systems;
  // the layers above know it by the latter.
  if (error == WSAETIMEDOUT && ReceiveTimeout(socket) != 0) WSASetLastError(WSAEWOULDBLOCK);
  return n;
}

long Send(TSocket socket, const void* buffer, size_t count) noexcept {
  return SendSome(Sock(socket), static_cast<const char*>(buffer), CallSize(count));
}

long Available(TSocket socket) noexcept {
  u_long count = 0;
  if (ioctlsocket(Sock(socket), FIONREAD, &count) != 0) return -1;
  return static_cast<long>(count);
}

// select rather than WSAPoll: it reports a failed connect, and a set holds sockets by handle, so
// their values do not matter.
int Poll(TPollEntry* entries, size_t count, int timeout) noexcept {
  if (count > FD_SETSIZE) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (size_t i = 0; i < count; ++i) {
    const SOCKET s = Sock(entries[i].Socket);
    if ((entries[i].Events & kPollIn) != 0) FD_SET(s, &readable);
    if ((entries[i].Events & kPollOut) != 0) FD_SET(s, &writable);
    FD_SET(s, &failed);
  }
  timeval wait{};
  const int ready = select(0, &readable, &writable, &failed, SelectWait(timeout, wait));
  if (ready == SOCKET_ERROR) return -1;
  int reported = 0;
  for (size_t i = 0; i < count; ++i) {
    const SOCKET s = Sock(entries[i].Socket);
    entries[i].Revents = static_cast<short>((FD_ISSET(s, &readable) ? kPollIn : 0) |
                                            (FD_ISSET(s, &writable) ? kPollOut : 0) |
                                            (FD_ISSET(s, &failed) ? kPollError : 0));
    if (entries[i].Revents != 0) ++reported;
  }
  return reported;
}

int SetNonBlocking(TSocket socket, bool on) noexcept {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(Sock(socket), FIONBIO, &mode);
}

int SetReceiveTimeout(TSocket socket, int timeout) noexcept {
  return SetOption(socket, SOL_SOCKET, SO_RCVTIMEO, static_cast<DWORD>(timeout));
}

int SetNoDelay(TSocket socket, bool on) noexcept {
  return SetOption(socket, IPPROTO_TCP, TCP_NODELAY, static_cast<BOOL>(on));
}

int SetReuseAddress(TSocket socket, bool on) noexcept {
  return SetOption(socket, SOL_SOCKET, SO_REUSEADDR, static_cast<BOOL>(on));
}

int SetLinger(TSocket socket, bool on, int seconds) noexcept {
  return SetOption(socket, SOL_SOCKET, SO_LINGER,
                   linger{static_cast<u_short>(on ? 1 : 0), static_cast<u_short>(seconds)});
}

int SetReceiveBuffer(TSocket socket, int bytes) noexcept {
  return SetOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

int SetSendBuffer(TSocket socket, int bytes) noexcept {
  return SetOption(socket, SOL_SOCKET, SO_SNDBUF, bytes);
}

// The system has no call that sends from a C runtime descriptor, so the file is read and sent in
// blocks; the offset counts what the peer has been given.
long SendFile(TSocket socket, int file, int64_t& offset, int64_t count, int32_t& error) noexcept {
  char block[64 * 1024];
  error = 0;
  if (_lseeki64(file, offset, SEEK_SET) < 0) {
    error = kWSAEINVAL;
    return -1;
  }
  const int got = _read(file, block, static_cast<unsigned>(std::min<int64_t>(count, sizeof block)));
  if (got < 0) {
    error = kWSAEINVAL;
    return -1;
  }
  for (int sent = 0; sent < got;) {
    const int n = SendSome(Sock(socket), block + sent, got - sent);
    if (n == SOCKET_ERROR) {
      // What went out before the failure counts; the next call meets the failure again.
      if (sent > 0) return sent;
      error = WSAGetLastError();
      return -1;
    }
    sent += n;
    offset += n;
  }
  return got;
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
