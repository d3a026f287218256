#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

  // Puts the next bytes of a line's text at `buffer`, at most `room` of them, and gives how many;
  // 0 when it has none to give in that room.
  using TLinePieces = std::function<size_t(char* buffer, size_t room)>;
  // The room of the one buffer that WriteLineInPieces fills and writes, over and over: small enough
  // to stay in the processor's cache between being filled and being written.
  static constexpr size_t kPieceRoom = 128 * 1024;
  // One line of `length` bytes (CR LF not counted) whose text `next` makes a piece at a time into
  // a buffer of `room` bytes (at least 2), each buffer written as it fills, so that the text is
  // never held whole. The room for the whole line is reserved before its first byte, as for any
  // line, and a line that fits the buffer goes to the system in one write. `next` must give
  // exactly `length` bytes in all; giving none while some are due raises EInOutError. A larger
  // room suits a `next` that shares each piece out among threads.
  void WriteLineInPieces(int64_t length, const TLinePieces& next, size_t room = kPieceRoom);

 private:
  // The system's parts (posix/, windows/): makes sure, where the system can, that `length` bytes
  // can be written before the first is (raising EInOutError when not), and writes bytes whole.
  void BeginLine(int64_t length);
  void WriteBytes(const char* bytes, size_t count);

  int Fd_;
};

}  // namespace varnel
