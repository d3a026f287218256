// Writing a line on Windows: the pieces go to the descriptor's system handle one after the other,
// each written whole. Only the tool writes to its standard output, so no other line comes between.
#include "varnel/runtime/LineWriter.h"

#include <io.h>
#include <windows.h>

#include <climits>
#include <string>
#include <system_error>

#include "varnel/runtime/Exception.h"

namespace varnel {
namespace {

[[noreturn]] void RaiseWriteError(DWORD error) {
  throw EInOutError("I/O error: " + std::system_category().message(static_cast<int>(error)));
}

// A handle in PIPE_NOWAIT mode takes only what its pipe has room for, and Wine's pipes take a
// write only when all of it fits: a write that takes nothing is tried again with half the bytes,
// down to one byte, and when even that finds no room the writer sleeps, longer each time up to
// kLongestPause, until the reader makes room. What goes through lets the next piece grow again.
// A blocking handle always takes something, so none of this costs it anything.
constexpr DWORD kLongestPause = 50;

void WriteWhole(HANDLE handle, std::string_view bytes) {
  size_t piece = bytes.size() < INT_MAX ? bytes.size() : INT_MAX;
  DWORD pause = 0;
  while (!bytes.empty()) {
    const DWORD wanted = static_cast<DWORD>(bytes.size() < piece ? bytes.size() : piece);
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), wanted, &written, nullptr))
      RaiseWriteError(GetLastError());
    if (written > 0) {
      bytes.remove_prefix(written);
      pause = 0;
      if (written == wanted && piece < INT_MAX / 2) piece *= 2;
      continue;
    }
    if (wanted > 1) {
      piece = wanted / 2;
      continue;
    }
    Sleep(pause);
    pause = pause == 0 ? 1 : pause * 2 < kLongestPause ? pause * 2 : kLongestPause;
  }
}

HANDLE OutputHandle(int fd) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  // A program started without a standard output has no handle for it: -1, or -2 from the C
  // runtime for a stream that was never connected.
  if (handle == INVALID_HANDLE_VALUE || handle == reinterpret_cast<HANDLE>(intptr_t{-2}) ||
      handle == nullptr) {
    RaiseWriteError(ERROR_INVALID_HANDLE);
  }
  return handle;
}

}  // namespace

void TLineWriter::WriteLine(std::string_view head, std::string_view tail) {
  const HANDLE handle = OutputHandle(Fd_);
  // A line of ordinary length goes to the system in one piece, so a reader never sees part of it.
  constexpr size_t kJoinLimit = 64 * 1024;
  if (head.size() + tail.size() < kJoinLimit) {
    std::string line;
    line.reserve(head.size() + tail.size() + 2);
    line.append(head).append(tail).append("\r\n");
    WriteWhole(handle, line);
    return;
  }
  WriteWhole(handle, head);
  WriteWhole(handle, tail);
  WriteWhole(handle, "\r\n");
}

// Nothing is reserved ahead on Windows; a missing standard output fails before the first byte.
void TLineWriter::BeginLine(int64_t /*length*/) { OutputHandle(Fd_); }

void TLineWriter::WriteBytes(const char* bytes, size_t count) {
  WriteWhole(OutputHandle(Fd_), std::string_view(bytes, count));
}

}  // namespace varnel
