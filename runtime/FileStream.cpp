/*
 * Serves a file's bytes as a read-only stream. The constructor opens the descriptor or raises
 * EFOpenError, reads go through pread at a position the object keeps itself, and the destructor
 * closes the descriptor. SetSize and Write raise EStreamError.
 */
#include "varnel/runtime/FileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "varnel/runtime/Exception.h"

namespace varnel {

TFileStream::TFileStream(const std::string& fileName) {
  int handle = -1;
  // c_str() would cut the name at an embedded NUL and open a different file, so such a name is
  // refused as not found.
  if (fileName.find('\0') == std::string::npos) {
    handle = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    errno = ENOENT;
  }
  struct stat info {};
  if (handle >= 0 && (fstat(handle, &info) != 0 || S_ISDIR(info.st_mode))) {
    close(handle);
    handle = -1;
    errno = EISDIR;
  }
  if (handle < 0) {
    throw EFOpenError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
  }
  Handle_ = handle;
}

TFileStream::~TFileStream() { close(Handle_); }

int64_t TFileStream::Size() const {
  struct stat info {};
  return fstat(Handle_, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

void TFileStream::SetSize(int64_t /*newSize*/) { throw EStreamError("Stream is read-only"); }

void TFileStream::SetPosition(int64_t position) { Position_ = std::max<int64_t>(position, 0); }

int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  ssize_t n;
  do {
    n = pread(Handle_, buffer, static_cast<size_t>(count), static_cast<off_t>(Position_));
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw EStreamError(std::string("Stream read error: ") + std::strerror(errno));
  // pread does not move the descriptor's own offset, so the position advances here; at the end of
  // the file n is 0.
  Position_ += n;
  return n;
}

int64_t TFileStream::Write(const void* /*buffer*/, int64_t /*count*/) {
  throw EStreamError("Stream is read-only");
}

}  // namespace varnel
