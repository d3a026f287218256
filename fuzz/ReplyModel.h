#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::fuzz {

// A plain, slow reading of the numbered replies in a byte stream, written apart from the
// connection code so that the fuzz targets can hold the connection to it.
//
// Lines end with LF; one CR before the LF is dropped. A line longer than the cap (0: none) ends
// the reading. Lines are trimmed of bytes below 33 at both ends, and blank lines are skipped. A
// reply is one line, or, when its first line has "-" as 4th byte, every line up to one shorter
// than 4 bytes or one that starts with the first line's 3 bytes and a blank (letter case aside).
// Its code comes from its last line: "+OK" gives 1, "-ERR" 0, otherwise the number that the first
// (up to) 3 bytes make when they are all digits, else 0.
//
// The lines are views into the bytes read, which must outlive the reading.

struct TModelReply {
  std::vector<std::string_view> Lines;
  int16_t Code = 0;
};

enum class TModelEnd {
  // The stream ended (the peer closed) before another reply was complete.
  Closed,
  // A line ran past the cap.
  LineTooLong,
};

struct TModelReading {
  // The replies complete before the end.
  std::vector<TModelReply> Replies;
  TModelEnd End = TModelEnd::Closed;
  // The lines of the reply under way when the end came.
  std::vector<std::string_view> PartialLines;
  // Where the bytes not yet taken as lines begin: the unterminated rest after a close, the line
  // that was too long otherwise.
  size_t UnreadFrom = 0;
};

TModelReading ReadRepliesModel(std::string_view bytes, int32_t maxLineLength);

// The code of a reply whose last line is `line`.
int16_t ModelReplyCode(std::string_view line);

// `s` without leading and trailing bytes below 33.
std::string_view ModelTrim(std::string_view s);

}  // namespace varnel::fuzz
