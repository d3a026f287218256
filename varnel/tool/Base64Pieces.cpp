#include "varnel/tool/Base64Pieces.h"

#include <algorithm>

#include "varnel/runtime/WorkTeam.h"
#include "varnel/tool/Base64.h"

namespace varnel {

int64_t TBase64Pieces::Length() const noexcept { return Given_ + Base64Length(Left_); }

int64_t TBase64Pieces::BytesFor(size_t room) const noexcept {
  // Only whole groups of three bytes may end a piece, or the next would start inside a group;
  // the last piece alone ends with the 1 or 2 bytes of a short group.
  const int64_t groups = static_cast<int64_t>(room / 4);
  return std::min(Left_, groups * 3);
}

size_t TBase64Pieces::Advance(int64_t bytes) noexcept {
  const int64_t length = Base64Length(bytes);
  Next_ += bytes;
  Left_ -= bytes;
  Given_ += length;
  return static_cast<size_t>(length);
}

size_t TBase64Pieces::Next(char* buffer, size_t room) noexcept {
  const int64_t bytes = BytesFor(room);
  if (bytes <= 0) return 0;
  EncodeBase64To(Next_, bytes, buffer);
  return Advance(bytes);
}

size_t TBase64Pieces::Next(char* buffer, size_t room, TWorkTeam& team,
                           const TBytesEncoded& encoded) {
  const int64_t bytes = BytesFor(room);
  if (bytes <= 0) return 0;
  // A share of whole groups for each thread; only the piece's last stretch may end in a short
  // group, and only when it ends the text.
  const int32_t parts = team.Size();
  const int64_t share = ((bytes + 2) / 3 + parts - 1) / parts * 3;
  const unsigned char* const from = Next_;
  team.Run(parts, [&](int32_t part) {
    const int64_t begin = share * part;
    if (begin >= bytes) return;
    const int64_t count = std::min(share, bytes - begin);
    EncodeBase64To(from + begin, count, buffer + begin / 3 * 4);
    if (encoded) encoded(from + begin, count);
  });
  return Advance(bytes);
}

}  // namespace varnel
