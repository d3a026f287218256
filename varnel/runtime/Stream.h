#pragma once

#include <cstdint>

namespace varnel {

// A byte stream with a size and a position. Writing at the position extends the stream as needed;
// the size can be set directly, which moves the position back when it would lie past the end.
class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  virtual int64_t Size() const = 0;
  virtual void SetSize(int64_t newSize) = 0;
  virtual int64_t Position() const = 0;
  virtual void SetPosition(int64_t position) = 0;

  // Reads up to count bytes at the position into buffer and advances the position; gives the number
  // of bytes read, 0 at the end.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes count bytes at the position, extending the stream, and advances the position; gives the
  // number of bytes written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;

  // Write that raises EStreamError when the stream takes fewer than count bytes.
  void WriteBuffer(const void* buffer, int64_t count);
};

}  // namespace varnel
