#include "varnel/tool/Base64Pieces.h"

#include <algorithm>

#include "varnel/tool/Base64.h"

namespace varnel {

int64_t TBase64Pieces::Length() const noexcept { return Given_ + Base64Length(Left_); }

size_t TBase64Pieces::Next(char* buffer, size_t room) noexcept {
  // Only whole groups of three bytes may end a piece, or the next would start inside a group;
  // the last piece alone ends with the 1 or 2 bytes of a short group.
  const int64_t groups = static_cast<int64_t>(room / 4);
  const int64_t bytes = std::min(Left_, groups * 3);
  if (bytes <= 0) return 0;
  const int64_t length = Base64Length(bytes);
  EncodeBase64To(Next_, bytes, buffer);
  Next_ += bytes;
  Left_ -= bytes;
  Given_ += length;
  return static_cast<size_t>(length);
}

}  // namespace varnel
