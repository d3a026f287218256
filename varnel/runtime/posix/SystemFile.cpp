/*
 * Wraps one POSIX descriptor, opened by the constructor and closed by the destructor. A failed
 * open leaves Descriptor_ negative with the reason in errno; Kind then gives Other and Size gives
 * 0. Interrupted open, pread and read calls are repeated here, but an interrupted poll goes back
 * to the caller.
 */
#include "varnel/runtime/SystemFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace varnel {

TSystemFile::TSystemFile(const std::string& name, TOpenWait openWait) noexcept {
  if (name.find('\0') != std::string::npos) {
    errno = ENOENT;
    return;
  }
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  // Lets the open of a FIFO without a writer return at once; the flag stays on the descriptor, so
  // later reads do not block either.
  if (openWait == TOpenWait::DoNotWait) flags |= O_NONBLOCK;
  do {
    Descriptor_ = open(name.c_str(), flags);
  } while (Descriptor_ < 0 && errno == EINTR);
}

TSystemFile::~TSystemFile() {
  if (Descriptor_ >= 0) close(Descriptor_);
}

TSystemFile::TKind TSystemFile::Kind() const noexcept {
  struct stat status {};
  if (fstat(Descriptor_, &status) != 0) return TKind::Other;
  if (S_ISDIR(status.st_mode)) return TKind::Directory;
  return S_ISREG(status.st_mode) ? TKind::Regular : TKind::Other;
}

int64_t TSystemFile::Size() const noexcept {
  struct stat status {};
  return fstat(Descriptor_, &status) == 0 ? static_cast<int64_t>(status.st_size) : 0;
}

long TSystemFile::ReadAt(void* buffer, size_t count, int64_t offset) noexcept {
  ssize_t n;
  do {
    n = pread(Descriptor_, buffer, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

long TSystemFile::ReadNext(void* buffer, size_t count, int timeout) noexcept {
  if (timeout >= 0) {
    pollfd entry{Descriptor_, POLLIN, 0};
    const int ready = poll(&entry, 1, timeout);
    // Gives 0 when the time ran out and -1 on failure. EINTR is not retried here, since a new poll
    // would start the full timeout again.
    if (ready <= 0) return ready;
  }
  ssize_t n;
  do {
    n = read(Descriptor_, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool ExistsAndIsNoDirectory(const std::string& name) noexcept {
  // No path holds a zero byte; the system would see only the part before it.
  if (name.find('\0') != std::string::npos) return false;
  struct stat status {};
  // stat follows symbolic links, so a link whose target is gone gives false.
  return stat(name.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

bool IsPathDelimiter(char c) noexcept { return c == '/'; }

}  // namespace varnel
