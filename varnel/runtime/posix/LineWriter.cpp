// Writing a line on POSIX systems: one writev of its pieces, continued after partial writes.
#include "varnel/runtime/LineWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "varnel/runtime/Exception.h"

namespace varnel {
namespace {

[[noreturn]] void RaiseWriteError(int error) {
  throw EInOutError(std::string("I/O error: ") + std::strerror(error));
}

// On a regular file, makes sure the `length` bytes the line is about to take can be had before
// its first byte is written, so that a full disk or a limit on file sizes leaves no part of the
// line behind (a part of a Base64 line may even decode to a shorter file). The room is reserved
// without changing the file's size. A file system that cannot reserve (or a file that is no
// regular one) is written as before.
void ReserveRoomForLine(int fd, off_t length) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  const int flags = fcntl(fd, F_GETFL);
  const off_t at = flags >= 0 && (flags & O_APPEND) != 0 ? status.st_size : lseek(fd, 0, SEEK_CUR);
  if (at < 0) return;
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(at) + static_cast<rlim_t>(length) > limit.rlim_cur) {
    RaiseWriteError(EFBIG);
  }
  int result;
  do {
    result = fallocate(fd, FALLOC_FL_KEEP_SIZE, at, length);
  } while (result != 0 && errno == EINTR);
  if (result != 0 && (errno == ENOSPC || errno == EFBIG || errno == EDQUOT)) RaiseWriteError(errno);
}

// Writes the pieces whole, going on after partial writes where they stopped.
void WriteAll(int fd, iovec* next, int count) {
  while (count > 0) {
    if (next->iov_len == 0) {
      ++next;
      --count;
      continue;
    }
    const ssize_t n = writev(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor that does not block (a pipe its reader set so) is full for now: wait until
        // it takes more, so that a reader never sees part of a line.
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, -1) >= 0 || errno == EINTR) continue;
      }
      RaiseWriteError(errno);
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

}  // namespace

void TLineWriter::WriteLine(std::string_view head, std::string_view tail) {
  static constexpr char kLineEnd[] = "\r\n";
  ReserveRoomForLine(Fd_, static_cast<off_t>(head.size() + tail.size() + 2));
  iovec pieces[3] = {
      {const_cast<char*>(head.data()), head.size()},
      {const_cast<char*>(tail.data()), tail.size()},
      {const_cast<char*>(kLineEnd), 2},
  };
  WriteAll(Fd_, pieces, 3);
}

void TLineWriter::BeginLine(int64_t length) { ReserveRoomForLine(Fd_, static_cast<off_t>(length)); }

void TLineWriter::WriteBytes(const char* bytes, size_t count) {
  iovec piece{const_cast<char*>(bytes), count};
  WriteAll(Fd_, &piece, 1);
}

}  // namespace varnel
