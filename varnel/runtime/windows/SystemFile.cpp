#include "varnel/runtime/SystemFile.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <new>
#include <thread>
#include <vector>

namespace varnel {
namespace {

// One read takes at most this much; larger counts are read in several.
constexpr size_t kMaxRead = INT_MAX;

unsigned ReadSize(size_t count) {
  return static_cast<unsigned>(count < kMaxRead ? count : kMaxRead);
}

using TClock = std::chrono::steady_clock;

// How long a reader sleeps between two looks at a source that has nothing for it yet.
constexpr auto kLookInterval = std::chrono::milliseconds(5);

// Until the pipe holds bytes or its writer has gone (a read then sees the end at once): false
// when the deadline passed first.
bool WaitForPipe(HANDLE pipe, TClock::time_point deadline) noexcept {
  DWORD available = 0;
  while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available == 0) {
    if (TClock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLookInterval);
  }
  return true;
}

// Whether a read of the console would return at once: in line mode, once a line is complete (an
// Enter pressed), otherwise once a key that gives a character was pressed. Mouse, focus and size
// events, and keys released, give a read nothing. Nothing is taken from the input.
enum class TConsoleInput { Ready, NotYet, Failed };

TConsoleInput ConsoleInputReady(HANDLE console, DWORD mode) noexcept {
  DWORD pending = 0;
  if (!GetNumberOfConsoleInputEvents(console, &pending)) return TConsoleInput::Failed;
  if (pending == 0) return TConsoleInput::NotYet;
  std::vector<INPUT_RECORD> events;
  try {
    events.resize(pending);
  } catch (const std::bad_alloc&) {
    return TConsoleInput::Failed;
  }
  DWORD seen = 0;
  if (!PeekConsoleInputA(console, events.data(), pending, &seen)) return TConsoleInput::Failed;
  const bool wholeLines = (mode & ENABLE_LINE_INPUT) != 0;
  for (DWORD i = 0; i < seen; ++i) {
    if (events[i].EventType != KEY_EVENT || !events[i].Event.KeyEvent.bKeyDown) continue;
    const KEY_EVENT_RECORD& key = events[i].Event.KeyEvent;
    const bool enter = key.wVirtualKeyCode == VK_RETURN || key.uChar.AsciiChar == '\r';
    if (wholeLines ? enter : key.uChar.AsciiChar != 0) return TConsoleInput::Ready;
  }
  return TConsoleInput::NotYet;
}

enum class TConsoleWait { Ready, TimedOut, Failed };

// Until a read of the console would return at once, as a terminal on POSIX systems is waited for.
TConsoleWait WaitForConsole(HANDLE console, DWORD mode, TClock::time_point deadline) noexcept {
  while (true) {
    switch (ConsoleInputReady(console, mode)) {
      case TConsoleInput::Ready:
        return TConsoleWait::Ready;
      case TConsoleInput::Failed:
        return TConsoleWait::Failed;
      case TConsoleInput::NotYet:
        break;
    }
    if (TClock::now() >= deadline) return TConsoleWait::TimedOut;
    std::this_thread::sleep_for(kLookInterval);
  }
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

// A pipe and the console are the sources that can keep a reader waiting; they are looked at every
// few ms until something can be read at once, the pipe's writer goes, or the time runs out.
long TSystemFile::ReadNext(void* buffer, size_t count, int timeout) noexcept {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(Descriptor_));
  if (timeout >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    DWORD consoleMode = 0;
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_PIPE) {
      if (!WaitForPipe(handle, deadline)) return 0;
    } else if (type == FILE_TYPE_CHAR && GetConsoleMode(handle, &consoleMode)) {
      const TConsoleWait waited = WaitForConsole(handle, consoleMode, deadline);
      if (waited == TConsoleWait::TimedOut) return 0;
      if (waited == TConsoleWait::Failed) {
        errno = EIO;
        return -1;
      }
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
