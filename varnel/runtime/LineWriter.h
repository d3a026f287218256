#pragma once

#include <string_view>

namespace varnel {

// Writes report lines to a file descriptor (standard output in the tool): the bytes of the text,
// then CR LF, each line handed to the system at once with nothing buffered. A write that fails
// (a closed descriptor, a full disk, a pipe whose reader has gone) raises EInOutError; with
// SIGPIPE ignored, as the tool does, a closed pipe is such a failure and not a signal. A
// descriptor that does not block is waited on whenever it is full, so a line is written whole or
// the write fails; nothing is ever given up half-written because the reader was slow.
class TLineWriter {
 public:
  explicit TLineWriter(int fd) : Fd_(fd) {}
  TLineWriter(const TLineWriter&) = delete;
  TLineWriter& operator=(const TLineWriter&) = delete;

  void WriteLine(std::string_view text);
  // One line made of two pieces, written without joining them first.
  void WriteLine(std::string_view head, std::string_view tail);

 private:
  int Fd_;
};

}  // namespace varnel
