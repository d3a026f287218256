#pragma once

#include <string>

#include "support/ToolRunner.h"

namespace varnel::test {

// A report sink whose bytes the test reads back afterwards: a pipe, both ends non-blocking and not
// inherited, closed with the object. Reading stops at what has been written; the pipe holds what
// the kernel buffers (64 KiB on Linux and as made on Windows), and a write beyond that fails (or
// on Windows writes less) instead of blocking. Descriptors are C runtime ones on Windows. One
// implementation per system (tests/support/posix/, tests/support/windows/).
class OutputPipe {
 public:
  OutputPipe();
  ~OutputPipe();
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  // The write end, for the TLineWriter under test.
  int WriteFd() const { return Fds_[1]; }
  // Every byte written so far and not yet read.
  std::string Written() const;

 private:
  int Fds_[2] = {-1, -1};
};

// A standard output for a run of the tool that fails its writes: the descriptor (when the kind
// has one) is made by the constructor and closed with the object, after the run.
class UnwritableOutput {
 public:
  enum class Kind {
    // /dev/full: every write fails with ENOSPC. Windows has no such device: there it is the NUL
    // device opened for reading only, on which every write fails with "access denied".
    DevFull,
    // The write end of a pipe whose read end is closed: every write fails with EPIPE (or raises
    // SIGPIPE in a program that keeps its default action; ERROR_NO_DATA on Windows).
    PipeWithoutReader,
    // No standard output at all: descriptor 1 is closed when the tool starts.
    Closed,
    // A pipe whose reader takes one byte and closes its end, as "head -c1" does: the writes after
    // that byte fail.
    ReaderTakingOneByte,
  };

  // Throws std::runtime_error when the descriptor cannot be made.
  explicit UnwritableOutput(Kind kind);
  ~UnwritableOutput();
  UnwritableOutput(const UnwritableOutput&) = delete;
  UnwritableOutput& operator=(const UnwritableOutput&) = delete;

  // `options` with the tool's standard output made this one; the bound stays as it was.
  ToolOptions Apply(ToolOptions options) const;

 private:
  Kind Kind_;
  int Fd_ = -1;
};

}  // namespace varnel::test
