#include "varnel/runtime/SystemFile.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

namespace varnel {
namespace {

// One read takes at most this much; larger counts are read in several.
constexpr size_t kMaxRead = INT_MAX;

unsigned ReadSize(size_t count) {
  return static_cast<unsigned>(count < kMaxRead ? count : kMaxRead);
}

}  // namespace

// Windows has no FIFO that could hold an open up, so the TOpenWait changes nothing here.
TSystemFile::TSystemFile(const std::string& name, TOpenWait /*openWait*/) noexcept {
  if (name.find('\0') != std::string::npos) {
    errno = ENOENT;
    return;
  }
  Descriptor_ = _open(name.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  // A folder cannot be opened as a file here; say so as POSIX systems do on reading one.
  if (Descriptor_ < 0 && errno == EACCES) {
    const DWORD attributes = GetFileAttributesA(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      errno = EISDIR;
    }
  }
}

TSystemFile::~TSystemFile() {
  if (Descriptor_ >= 0) _close(Descriptor_);
}

TSystemFile::TKind TSystemFile::Kind() const noexcept {
  struct _stati64 status {};
  if (_fstati64(Descriptor_, &status) != 0) return TKind::Other;
  if ((status.st_mode & _S_IFMT) == _S_IFDIR) return TKind::Directory;
  return (status.st_mode & _S_IFMT) == _S_IFREG ? TKind::Regular : TKind::Other;
}

int64_t TSystemFile::Size() const noexcept {
  struct _stati64 status {};
  return _fstati64(Descriptor_, &status) == 0 ? static_cast<int64_t>(status.st_size) : 0;
}

// The descriptor's position is moved, but only the stream that owns it reads through it.
long TSystemFile::ReadAt(void* buffer, size_t count, int64_t offset) noexcept {
  if (_lseeki64(Descriptor_, offset, SEEK_SET) < 0) return -1;
  return _read(Descriptor_, buffer, ReadSize(count));
}

// A pipe is the one source that can keep a reader waiting; it is looked at every few ms until
// bytes arrive, its writer goes, or the time runs out.
long TSystemFile::ReadNext(void* buffer, size_t count, int timeout) noexcept {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(Descriptor_));
  if (timeout >= 0 && GetFileType(handle) == FILE_TYPE_PIPE) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    DWORD available = 0;
    while (PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) && available == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return _read(Descriptor_, buffer, ReadSize(count));
}

bool ExistsAndIsNoDirectory(const std::string& name) noexcept {
  if (name.find('\0') != std::string::npos) return false;
  const DWORD attributes = GetFileAttributesA(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsPathDelimiter(char c) noexcept { return c == '/' || c == '\\' || c == ':'; }

}  // namespace varnel
