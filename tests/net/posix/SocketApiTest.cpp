// The POSIX backend's translation of errno values into Windows Sockets error numbers, on its own
// table and through the system calls that fail.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "varnel/net/IdStack.h"
#include "varnel/net/posix/SocketApiSystem.h"

namespace varnel {
namespace {

TEST(PosixSocketApi, ErrnoValuesBecomeWindowsSocketsNumbers) {
  struct Case {
    int err;
    int32_t number;
  };
  const Case cases[] = {
      {EINTR, 10004},
      {EBADF, 10009},
      {EACCES, 10013},
      {EPERM, 10013},
      {EFAULT, 10014},
      {EINVAL, 10022},
      {EMFILE, 10024},
      {ENFILE, 10024},
      {EWOULDBLOCK, 10035},
      {EINPROGRESS, 10036},
      {EALREADY, 10037},
      {ENOTSOCK, 10038},
      {EDESTADDRREQ, 10039},
      {EMSGSIZE, 10040},
      {EPROTOTYPE, 10041},
      {ENOPROTOOPT, 10042},
      {EPROTONOSUPPORT, 10043},
      {ESOCKTNOSUPPORT, 10044},
      {EOPNOTSUPP, 10045},
      {EPFNOSUPPORT, 10046},
      {EAFNOSUPPORT, 10047},
      {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049},
      {ENETDOWN, 10050},
      {ENETUNREACH, 10051},
      {ENETRESET, 10052},
      {ECONNABORTED, 10053},
      {ECONNRESET, 10054},
      {ENOBUFS, 10055},
      {ENOMEM, 10055},
      {EISCONN, 10056},
      {ENOTCONN, 10057},
      {ESHUTDOWN, 10058},
      {EPIPE, 10058},
      {ETOOMANYREFS, 10059},
      {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061},
      {ELOOP, 10062},
      {ENAMETOOLONG, 10063},
      {EHOSTDOWN, 10064},
      {EHOSTUNREACH, 10065},
      {ENOTEMPTY, 10066},
      {EAGAIN, 10035},  // the receive whose time bound ran out
      // Without a counterpart the value passes through; no error stays no error.
      {ENOENT, ENOENT},
      {0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "errno " << c.err);
    EXPECT_EQ(socketapi::sys::TranslateErrno(c.err), c.number);
  }
}

// The system calls themselves, with the numbers their errno values become.
TEST(PosixSocketApi, LastErrorGivesTheNumberOfTheCallThatFailed) {
  struct Case {
    const char* call;
    int (*fail)();
    int32_t number;
  };
  const Case cases[] = {
      {"close of no descriptor", [] { return close(-1); }, 10009},
      {"socket of no family", [] { return socket(-1, SOCK_STREAM, 0); }, 10047},
      {"send on no socket", [] { return static_cast<int>(send(-1, "x", 1, MSG_NOSIGNAL)); }, 10009},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_EQ(c.fail(), -1);
    EXPECT_EQ(TIdStack::LastError(), c.number);
  }
}

}  // namespace
}  // namespace varnel
