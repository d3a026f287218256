// The socket calls on Windows: Windows Sockets 2. The error numbers are the system's own, but
// for the few failures that CommonError reports as the POSIX backend does.
#include "varnel/net/SocketApi.h"

#include <io.h>

#include <algorithm>
#include <climits>

#include "varnel/net/IdStack.h"
#include "varnel/net/windows/SocketApiSystem.h"

namespace varnel::socketapi {
namespace {

SOCKET Sock(TSocket socket) { return sys::Native(socket); }

// The system takes at most INT_MAX bytes in one call.
int CallSize(size_t count) { return static_cast<int>(std::min<size_t>(count, INT_MAX)); }

// Sockets are handles: a program started by this one must not inherit them.
TSocket NotInherited(SOCKET socket) {
  if (socket != INVALID_SOCKET) {
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  }
  return static_cast<TSocket>(socket);
}

int ReceiveTimeout(SOCKET socket) {
  DWORD timeout = 0;
  int length = sizeof timeout;
  getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), &length);
  return static_cast<int>(timeout);
}

// The calls whose failures CommonError knows.
enum class TFailedCall { Send, Receive };

// The one place where this backend departs from the system's error numbers: a few failures are
// reported as the POSIX backend reports them, since the layers above act on those numbers. For a
// receive, 0 means that the failure ends the data (no error).
int32_t CommonError(TFailedCall call, int32_t error, SOCKET socket) {
  if (call == TFailedCall::Send) {
    // A send to a connection that the peer reset fails with 10054 here for as long as the socket
    // lives; POSIX systems report such sends as a shut-down connection (EPIPE, 10058), on which
    // the layers above drop the socket.
    return error == WSAECONNRESET ? WSAESHUTDOWN : error;
  }
  // Only Interrupt cancels a receive or shuts the receiving side down: either ends the data, as a
  // shut-down socket does on POSIX, where a receive then returns 0.
  if (error == WSA_OPERATION_ABORTED || error == WSAEINTR || error == WSAESHUTDOWN) return 0;
  // A receive whose time bound ran out is reported as 10060 here and as 10035 on POSIX systems;
  // the layers above know it by the latter.
  if (error == WSAETIMEDOUT && ReceiveTimeout(socket) != 0) return WSAEWOULDBLOCK;
  return error;
}

int SendSome(SOCKET socket, const char* bytes, int count) {
  const int n = send(socket, bytes, count, 0);
  if (n == SOCKET_ERROR) {
    WSASetLastError(CommonError(TFailedCall::Send, WSAGetLastError(), socket));
  }
  return n;
}

timeval* SelectWait(int timeout, timeval& wait) {
  if (timeout < 0) return nullptr;
  wait.tv_sec = timeout / 1000;
  wait.tv_usec = (timeout % 1000) * 1000;
  return &wait;
}

}  // namespace

TSocket sys::AcceptNotInherited(TSocket listener, sockaddr* address,
                                TAddressLength* length) noexcept {
  return NotInherited(accept(Sock(listener), address, length));
}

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

long Recv(TSocket socket, void* buffer, size_t count) noexcept {
  const int n = recv(Sock(socket), static_cast<char*>(buffer), CallSize(count), 0);
  if (n != SOCKET_ERROR) return n;
  const int32_t error = CommonError(TFailedCall::Receive, WSAGetLastError(), Sock(socket));
  if (error == 0) return 0;
  WSASetLastError(error);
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
  const DWORD wait = static_cast<DWORD>(timeout);
  return setsockopt(Sock(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait),
                    sizeof wait);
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

}  // namespace varnel::socketapi
