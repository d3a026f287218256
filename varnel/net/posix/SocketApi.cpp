// The socket calls on POSIX systems: BSD sockets, with errno translated into Windows Sockets error
// numbers by this file's one table.
#include "varnel/net/SocketApi.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "varnel/net/IdStack.h"
#include "varnel/net/posix/SocketApiSystem.h"
#include "varnel/runtime/Deadline.h"

namespace varnel::socketapi {
namespace sys {
namespace {

// One row per socket error number that a system error becomes: the errno values behind it (0
// fills an unused place). The numbers' descriptions are TIdStack's.
struct ErrnoRow {
  int32_t Number;
  std::array<int, 2> SystemErrors;
};

constexpr ErrnoRow kErrnoRows[] = {
    {kWSAEINTR, {EINTR}},
    {10009, {EBADF}},
    {10013, {EACCES, EPERM}},
    {10014, {EFAULT}},
    {kWSAEINVAL, {EINVAL}},
    {10024, {EMFILE, ENFILE}},
    // EAGAIN is EWOULDBLOCK on Linux; where the two differ, both mean the same.
    {kWSAEWOULDBLOCK, {EWOULDBLOCK, EAGAIN}},
    {kWSAEINPROGRESS, {EINPROGRESS}},
    {10037, {EALREADY}},
    {10038, {ENOTSOCK}},
    {10039, {EDESTADDRREQ}},
    {10040, {EMSGSIZE}},
    {10041, {EPROTOTYPE}},
    {10042, {ENOPROTOOPT}},
    {10043, {EPROTONOSUPPORT}},
    {10044, {ESOCKTNOSUPPORT}},
    {10045, {EOPNOTSUPP}},
    {10046, {EPFNOSUPPORT}},
    {10047, {EAFNOSUPPORT}},
    {kWSAEADDRINUSE, {EADDRINUSE}},
    {kWSAEADDRNOTAVAIL, {EADDRNOTAVAIL}},
    {10050, {ENETDOWN}},
    {10051, {ENETUNREACH}},
    {10052, {ENETRESET}},
    {kWSAECONNABORTED, {ECONNABORTED}},
    {kWSAECONNRESET, {ECONNRESET}},
    {10055, {ENOBUFS, ENOMEM}},
    {10056, {EISCONN}},
    {kWSAENOTCONN, {ENOTCONN}},
    // A send on a connection that is shut down (by us, or reset by the peer) gives EPIPE here.
    {kWSAESHUTDOWN, {ESHUTDOWN, EPIPE}},
    {10059, {ETOOMANYREFS}},
    {kWSAETIMEDOUT, {ETIMEDOUT}},
    {10061, {ECONNREFUSED}},
    {10062, {ELOOP}},
    {10063, {ENAMETOOLONG}},
    {10064, {EHOSTDOWN}},
    {10065, {EHOSTUNREACH}},
    {10066, {ENOTEMPTY}},
};

}  // namespace

int32_t TranslateErrno(int err) noexcept {
  if (err == 0) return 0;
  for (const ErrnoRow& row : kErrnoRows) {
    if (std::find(row.SystemErrors.begin(), row.SystemErrors.end(), err) !=
        row.SystemErrors.end()) {
      return row.Number;
    }
  }
  return err;
}

}  // namespace sys

namespace {

int Fd(TSocket socket) { return sys::Native(socket); }

// Repeats a call without a time bound that a signal interrupted.
template <typename Call>
auto Retried(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// Repeats a wait of up to `timeout` ms (negative: no limit) that a signal interrupted, each time
// with only what is left of the bound: signals that come faster than the bound (a profiler's, an
// interval timer's) would otherwise stretch it without end.
template <typename Wait>
int RetriedWithin(int timeout, Wait wait) {
  const TDeadline deadline = TDeadline::After(timeout < 0 ? kNoTimeout : timeout);
  int result;
  do {
    result = wait(timeout < 0 ? -1 : deadline.MillisecondsLeft());
  } while (result < 0 && errno == EINTR);
  return result;
}

// The receive bound the socket holds (SO_RCVTIMEO) in ms, 0 for none or when it cannot be read.
int ReceiveBound(TSocket socket) {
  timeval bound{};
  socklen_t length = sizeof bound;
  if (getsockopt(Fd(socket), SOL_SOCKET, SO_RCVTIMEO, &bound, &length) != 0) return 0;
  return static_cast<int>(bound.tv_sec * 1000 + (bound.tv_usec + 999) / 1000);
}

// A bounded receive that a signal interrupted goes on for what is left of its bound from
// `started`, not for the whole bound again: it waits for input with poll and then takes it without
// blocking. When the bound runs out it fails with EAGAIN, as the bounded receive itself does.
long RecvAfterSignal(TSocket socket, void* buffer, size_t count,
                     TDeadline::Clock::time_point started) {
  const int bound = ReceiveBound(socket);
  if (bound == 0) return Retried([&] { return recv(Fd(socket), buffer, count, 0); });
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(TDeadline::Clock::now() - started)
          .count();
  const TDeadline deadline =
      TDeadline::After(static_cast<int32_t>(std::max<long>(bound - spent, 0)));
  while (true) {
    pollfd entry{Fd(socket), POLLIN, 0};
    const int ready = poll(&entry, 1, deadline.MillisecondsLeft());
    if (ready < 0 && errno != EINTR) return -1;
    if (ready == 0) {
      errno = EAGAIN;
      return -1;
    }
    if (ready > 0) {
      const long n = recv(Fd(socket), buffer, count, MSG_DONTWAIT);
      if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return n;
    }
    if (deadline.Passed()) {
      errno = EAGAIN;
      return -1;
    }
  }
}

}  // namespace

TSocket sys::AcceptNotInherited(TSocket listener, sockaddr* address,
                                TAddressLength* length) noexcept {
  const TAddressLength room = *length;
  return Retried([&] {
    *length = room;
    return accept4(Fd(listener), address, length, SOCK_CLOEXEC);
  });
}

int32_t Startup() noexcept { return 0; }
void Cleanup() noexcept {}

int32_t LastError() noexcept { return sys::TranslateErrno(errno); }

void SetLastError(int32_t number) noexcept {
  // The first errno that reads back as the number; a number no errno gives is stored as it is,
  // which TranslateErrno passes through unchanged.
  for (const sys::ErrnoRow& row : sys::kErrnoRows) {
    if (row.Number == number) {
      errno = row.SystemErrors[0];
      return;
    }
  }
  errno = number;
}

TSocket OpenStream(TFamily family) noexcept {
  const int domain = family == TFamily::IPv6 ? AF_INET6 : AF_INET;
  const int fd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1 || family != TFamily::IPv6) return fd;
  const int on = 1;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int Close(TSocket socket) noexcept { return close(Fd(socket)); }

int Shutdown(TSocket socket, TShutdown how) noexcept {
  const int mode = how == TShutdown::Receive ? SHUT_RD
                   : how == TShutdown::Send  ? SHUT_WR
                                             : SHUT_RDWR;
  return shutdown(Fd(socket), mode);
}

// A receive blocked in another thread returns 0 once the socket is shut down.
int Interrupt(TSocket socket) noexcept { return shutdown(Fd(socket), SHUT_RDWR); }

int32_t FinishConnect(TSocket socket, int timeout) noexcept {
  pollfd entry{Fd(socket), POLLOUT, 0};
  const int ready = RetriedWithin(timeout, [&](int left) { return poll(&entry, 1, left); });
  if (ready < 0) return LastError();
  if (ready == 0) return kWSAETIMEDOUT;
  int outcome = 0;
  socklen_t length = sizeof outcome;
  if (getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &outcome, &length) != 0) return LastError();
  return sys::TranslateErrno(outcome);
}

long Recv(TSocket socket, void* buffer, size_t count) noexcept {
  // The clock is read before the call, so that a signal's retry knows what is left of the bound.
  const TDeadline::Clock::time_point started = TDeadline::Clock::now();
  const long n = recv(Fd(socket), buffer, count, 0);
  if (n >= 0 || errno != EINTR) return n;
  return RecvAfterSignal(socket, buffer, count, started);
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
  const int ready = RetriedWithin(timeout, [&](int left) { return poll(system, count, left); });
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
  return setsockopt(Fd(socket), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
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

}  // namespace varnel::socketapi
