#pragma once

#include <string>

namespace varnel::test {

// A report sink whose bytes the test reads back afterwards: a pipe, both ends non-blocking and
// close-on-exec, closed with the object. Reading stops at what has been written; the pipe holds
// what the kernel buffers (64 KiB on Linux), and a write beyond that fails instead of blocking.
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

}  // namespace varnel::test
