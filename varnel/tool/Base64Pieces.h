#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel {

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

 private:
  const unsigned char* Next_;
  int64_t Left_;
  int64_t Given_ = 0;
};

}  // namespace varnel
