// Writing a line on POSIX systems: one writev of its pieces, continued after partial writes.
#include "varnel/runtime/LineWriter.h"

#include <poll.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "varnel/runtime/Exception.h"

namespace varnel {

void TLineWriter::WriteLine(std::string_view head, std::string_view tail) {
  static constexpr char kLineEnd[] = "\r\n";
  iovec pieces[3] = {
      {const_cast<char*>(head.data()), head.size()},
      {const_cast<char*>(tail.data()), tail.size()},
      {const_cast<char*>(kLineEnd), 2},
  };
  iovec* next = pieces;
  int count = 3;
  while (count > 0) {
    if (next->iov_len == 0) {
      ++next;
      --count;
      continue;
    }
    const ssize_t n = writev(Fd_, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor that does not block (a pipe its reader set so) is full for now: wait until
        // it takes more, so that a reader never sees part of a line.
        pollfd entry{Fd_, POLLOUT, 0};
        if (::poll(&entry, 1, -1) >= 0 || errno == EINTR) continue;
      }
      throw EInOutError(std::string("I/O error: ") + std::strerror(errno));
    }
    // A partial write (a pipe, a large line) goes on where it stopped.
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
}

}  // namespace varnel
