/*
 * Reads and writes a string in memory at Position_. SetPosition may put it past the end, where
 * Read gives 0 and Write first grows the string, while SetSize pulls it back to the new end.
 */
#include "varnel/runtime/StringStream.h"

#include <algorithm>
#include <cstring>

namespace varnel {

void TStringStream::SetSize(int64_t newSize) {
  DataString_.resize(static_cast<size_t>(std::max<int64_t>(newSize, 0)));
  Position_ = std::min(Position_, Size());
}

void TStringStream::SetPosition(int64_t position) { Position_ = std::max<int64_t>(position, 0); }

int64_t TStringStream::Read(void* buffer, int64_t count) {
  const int64_t n = std::min(count, Size() - Position_);
  if (n <= 0) return 0;
  std::memcpy(buffer, DataString_.data() + Position_, static_cast<size_t>(n));
  Position_ += n;
  return n;
}

int64_t TStringStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = Position_ + count;
  // With size 3, position 5 and count 2 the string grows to 7, and bytes 3 and 4 become zero.
  if (end > Size()) DataString_.resize(static_cast<size_t>(end));
  std::memcpy(DataString_.data() + Position_, buffer, static_cast<size_t>(count));
  Position_ = end;
  return count;
}

}  // namespace varnel
