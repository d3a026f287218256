#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace varnel {

class TWorkTeam;

// The Base64 text of a block of bytes, given a piece at a time into a buffer of the caller's, so
// that the text of a large file is never held whole: each piece is encoded from the bytes when it
// is asked for. The pieces together are exactly EncodeBase64To's text of the whole block, however
// large the buffer (Base64.h).
//
// The bytes must stay alive and unchanged until the last piece has been given.
class TBase64Pieces {
 public:
  TBase64Pieces(const unsigned char* bytes, int64_t count) noexcept
      : Next_(bytes), Left_(count > 0 ? count : 0) {}

  // Characters of the whole text.
  int64_t Length() const noexcept;

  // Puts the next piece of the text at `buffer`, as many whole groups of four characters as `room`
  // holds, the padded last group included, and gives its length: 0 once the text has all been
  // given, or when `room` is below 4.
  size_t Next(char* buffer, size_t room) noexcept;

  // Told of bytes whose text has been given, from the thread that encoded them: the first of them
  // and how many.
  using TBytesEncoded = std::function<void(const unsigned char* bytes, int64_t count)>;
  // Next's piece, made by the team's threads together, each a stretch of whole groups of the
  // buffer; `encoded` (when set) is told of each stretch's bytes once its text is made, on the
  // thread that made it, so that it must be safe to call from several threads at once.
  size_t Next(char* buffer, size_t room, TWorkTeam& team, const TBytesEncoded& encoded);

 private:
  // How many of the next bytes a piece of `room` characters takes: whole groups only.
  int64_t BytesFor(size_t room) const noexcept;
  size_t Advance(int64_t bytes) noexcept;

  const unsigned char* Next_;
  int64_t Left_;
  int64_t Given_ = 0;
};

}  // namespace varnel
