#include "support/OutputSink.h"

// Windows.h comes before what builds on it.
// clang-format off
#include <windows.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
// clang-format on

#include <stdexcept>

namespace varnel::test {

namespace {

// What the pipes hold before a write waits or, without waiting, writes less: as on Linux.
constexpr unsigned kPipeBytes = 64 * 1024;

// A pipe of C runtime descriptors in binary mode that child processes do not inherit.
bool MakePipe(int (&fds)[2]) { return _pipe(fds, kPipeBytes, _O_BINARY | _O_NOINHERIT) == 0; }

// A read of an empty pipe returns at once, and a write to a full one writes what fits.
void SetNoWait(int fd) {
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  SetNamedPipeHandleState(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode, nullptr, nullptr);
}

}  // namespace

OutputPipe::OutputPipe() {
  if (!MakePipe(Fds_)) {
    ADD_FAILURE() << "_pipe failed";
    return;
  }
  SetNoWait(Fds_[0]);
  SetNoWait(Fds_[1]);
}

OutputPipe::~OutputPipe() {
  if (Fds_[0] >= 0) _close(Fds_[0]);
  if (Fds_[1] >= 0) _close(Fds_[1]);
}

std::string OutputPipe::Written() const {
  std::string bytes;
  char buffer[4096];
  int n;
  while ((n = _read(Fds_[0], buffer, sizeof buffer)) > 0) {
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

UnwritableOutput::UnwritableOutput(Kind kind) : Kind_(kind) {
  if (kind == Kind::DevFull) {
    Fd_ = _open("NUL", _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (Fd_ < 0) throw std::runtime_error("cannot open NUL for reading");
  } else if (kind == Kind::PipeWithoutReader) {
    int fds[2];
    if (!MakePipe(fds)) throw std::runtime_error("_pipe failed");
    _close(fds[0]);
    Fd_ = fds[1];
  }
}

UnwritableOutput::~UnwritableOutput() {
  if (Fd_ >= 0) _close(Fd_);
}

}  // namespace varnel::test
