#include "varnel/runtime/LineWriter.h"

#include <algorithm>
#include <memory>
#include <new>

#include "varnel/runtime/Exception.h"

namespace varnel {

void TLineWriter::WriteLine(std::string_view text) { WriteLine(text, std::string_view()); }

void TLineWriter::WriteLineInPieces(int64_t length, const TLinePieces& next, size_t pieceRoom) {
  length = std::max<int64_t>(length, 0);
  const int64_t total = length + 2;
  BeginLine(total);
  size_t room = static_cast<size_t>(
      std::min<int64_t>(total, static_cast<int64_t>(std::max<size_t>(pieceRoom, 2))));
  std::unique_ptr<char[]> buffer;
  while (buffer == nullptr) {
    try {
      buffer = std::make_unique_for_overwrite<char[]>(room);
    } catch (const std::bad_alloc&) {
      // A room larger than the usual one is only for speed: under a limit on memory that refuses
      // it, the line is written through smaller ones, down to the usual room.
      if (room <= kPieceRoom) throw;
      room = std::max(room / 2, kPieceRoom);
    }
  }
  int64_t left = length;
  size_t filled = 0;
  while (true) {
    if (left > 0 && filled < room) {
      const size_t n =
          next(buffer.get() + filled, static_cast<size_t>(std::min<int64_t>(left, room - filled)));
      if (n > 0) {
        filled += n;
        left -= static_cast<int64_t>(n);
        continue;
      }
    }
    if (left == 0 && room - filled >= 2) {
      buffer[filled] = '\r';
      buffer[filled + 1] = '\n';
      WriteBytes(buffer.get(), filled + 2);
      return;
    }
    if (filled == 0) throw EInOutError("I/O error: the line's text ended early");
    WriteBytes(buffer.get(), filled);
    filled = 0;
  }
}

}  // namespace varnel
