// The socket calls on Windows: Windows Sockets 2. The error numbers are the system's own, but
// for the few failures that CommonError reports as the POSIX backend does.
#include "varnel/net/SocketApi.h"

#include <io.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <vector>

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

// May change the thread's last error: the caller takes its own before.
int ReceiveTimeout(SOCKET socket) {
  DWORD timeout = 0;
  int length = sizeof timeout;
  getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), &length);
  return static_cast<int>(timeout);
}

// A list of open sockets, kept under a lock: any thread may add to it or look.
class TSocketList {
 public:
  // A socket the list has no room for is left off.
  void Add(SOCKET socket) noexcept {
    try {
      const std::lock_guard<std::mutex> lock(Lock_);
      if (std::find(Sockets_.begin(), Sockets_.end(), socket) == Sockets_.end()) {
        Sockets_.push_back(socket);
      }
    } catch (...) {
    }
  }
  void Remove(SOCKET socket) noexcept {
    const std::lock_guard<std::mutex> lock(Lock_);
    Sockets_.erase(std::remove(Sockets_.begin(), Sockets_.end(), socket), Sockets_.end());
  }
  bool Holds(SOCKET socket) noexcept {
    const std::lock_guard<std::mutex> lock(Lock_);
    return std::find(Sockets_.begin(), Sockets_.end(), socket) != Sockets_.end();
  }

 private:
  std::mutex Lock_;
  std::vector<SOCKET> Sockets_;
};

// The sockets that Interrupt has shut down and that are still open. Windows' select wakes neither
// for a listening socket shut down nor for a cancel from another thread, so Poll waits in slices
// of kInterruptSlice ms and looks at this list between them: an abort is seen within a slice.
// Close takes a socket off the list (and off the others) before the system may hand its number to
// another one. A socket left off for want of room is not woken; it is interrupted all the same.
constexpr int kInterruptSlice = 100;

TSocketList& Interrupted() {
  static TSocketList sockets;
  return sockets;
}

// The sockets on which a receive has reported a reset by the peer, while they are open.
TSocketList& ResetReported() {
  static TSocketList sockets;
  return sockets;
}

// The calls whose failures CommonError knows.
enum class TFailedCall { Send, Receive };

// The one place where this backend departs from the system's error numbers: a few failures are
// reported as the POSIX backend reports them, since the layers above act on those numbers. For a
// receive, 0 means that the failure ends the data (no error).
int32_t CommonError(TFailedCall call, int32_t error, SOCKET socket) {
  if (call == TFailedCall::Send) {
    // A send to a connection that the peer reset fails with 10054 here for as long as the socket
    // lives. POSIX systems report the reset to the first call that meets it, a send included,
    // and a shut-down connection (EPIPE, 10058) to a send after a receive has taken the reset:
    // the layers above close quietly on the first and raise on the second, so they are told
    // apart here the same way.
    return error == WSAECONNRESET && ResetReported().Holds(socket) ? WSAESHUTDOWN : error;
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
    const int32_t failure = WSAGetLastError();
    WSASetLastError(CommonError(TFailedCall::Send, failure, socket));
  }
  return n;
}

timeval* SelectWait(int timeout, timeval& wait) {
  if (timeout < 0) return nullptr;
  wait.tv_sec = timeout / 1000;
  wait.tv_usec = (timeout % 1000) * 1000;
  return &wait;
}

using TClock = std::chrono::steady_clock;

// What is left of the time to the deadline, in whole ms rounded up, 0 once it has passed.
int MillisecondsUntil(TClock::time_point deadline) {
  const auto left = deadline - TClock::now();
  if (left <= TClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Marks each interrupted socket among the entries as POSIX systems report a shut-down socket:
// hung up, and readable when asked (a receive or accept then ends at once). The others are left
// unmarked. The number of entries marked.
int ReportInterrupted(TPollEntry* entries, size_t count) {
  int reported = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!Interrupted().Holds(Sock(entries[i].Socket))) continue;
    entries[i].Revents = static_cast<short>((entries[i].Events & kPollIn) | kPollHangUp);
    ++reported;
  }
  if (reported > 0) {
    for (size_t i = 0; i < count; ++i) {
      if (!Interrupted().Holds(Sock(entries[i].Socket))) entries[i].Revents = 0;
    }
  }
  return reported;
}

// One select over the entries: select rather than WSAPoll, which does not report a failed
// connect, and whose sets hold sockets by handle, so their values do not matter. A socket is in
// the exception set only when it waits to write, where that set reports a failed connect: for a
// connected socket the set holds urgent data, which a receive does not return, so a socket that
// waits to read and holds nothing else must not be reported (a failed or reset connection shows
// in the read set). A socket that asks for nothing is in the exception set, so that the sets are
// never all empty.
int SelectOnce(TPollEntry* entries, size_t count, int timeout) {
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (size_t i = 0; i < count; ++i) {
    const SOCKET s = Sock(entries[i].Socket);
    const bool read = (entries[i].Events & kPollIn) != 0;
    const bool write = (entries[i].Events & kPollOut) != 0;
    if (read) FD_SET(s, &readable);
    if (write) FD_SET(s, &writable);
    if (write || !read) FD_SET(s, &failed);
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

void SetLastError(int32_t number) noexcept { WSASetLastError(number); }

TSocket OpenStream(TFamily family) noexcept {
  const int domain = family == TFamily::IPv6 ? AF_INET6 : AF_INET;
  const TSocket opened = NotInherited(socket(domain, SOCK_STREAM, IPPROTO_TCP));
  if (opened == kNoSocket || family != TFamily::IPv6) return opened;
  // IPv6 alone is the system's default already; said here so that no setting changes it.
  const DWORD on = 1;
  if (setsockopt(Sock(opened), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0) {
    const int error = WSAGetLastError();
    closesocket(Sock(opened));
    WSASetLastError(error);
    return kNoSocket;
  }
  return opened;
}

int Close(TSocket socket) noexcept {
  Interrupted().Remove(Sock(socket));
  ResetReported().Remove(Sock(socket));
  return closesocket(Sock(socket));
}

int Shutdown(TSocket socket, TShutdown how) noexcept {
  const int mode = how == TShutdown::Receive ? SD_RECEIVE
                   : how == TShutdown::Send  ? SD_SEND
                                             : SD_BOTH;
  return shutdown(Sock(socket), mode);
}

// A shut-down socket does not wake a receive blocked on it in another thread here, so the
// pending call is cancelled too; Recv reports the cancelled call as the end of the data. A wait in
// Poll sees the socket on the list of interrupted ones, put there first.
int Interrupt(TSocket socket) noexcept {
  Interrupted().Add(Sock(socket));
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
  // Taken before any other call: CommonError asks for the socket's receive bound, and a call that
  // succeeds may clear the thread's last error (Wine's does).
  const int32_t failure = WSAGetLastError();
  if (failure == WSAECONNRESET) ResetReported().Add(Sock(socket));
  const int32_t error = CommonError(TFailedCall::Receive, failure, Sock(socket));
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

int Poll(TPollEntry* entries, size_t count, int timeout) noexcept {
  if (count > FD_SETSIZE) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  const TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(timeout);
  while (true) {
    const int interrupted = ReportInterrupted(entries, count);
    if (interrupted > 0) return interrupted;
    int wait = kInterruptSlice;
    if (timeout >= 0) wait = std::min(wait, MillisecondsUntil(deadline));
    const int ready = SelectOnce(entries, count, wait);
    // A cancel ends Wine's select with a failure; an interrupted socket is reported instead.
    if (ready < 0) {
      const int reported = ReportInterrupted(entries, count);
      return reported > 0 ? reported : ready;
    }
    if (ready > 0 || (timeout >= 0 && MillisecondsUntil(deadline) == 0)) return ready;
  }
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
