#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnel {

// A file of the system opened for reading, closed by the destructor: the one place where the
// runtime's file classes meet the operating system. One implementation per system
// (runtime/posix/, runtime/windows/). Failures set errno, so that strerror describes them; nothing
// here raises.
class TSystemFile {
 public:
  enum class TKind { Regular, Directory, Other };

  // Whether an open that would wait (a FIFO without a writer) does so.
  enum class TOpenWait { MayWait, DoNotWait };

  // Opens `name` for reading, shared with other readers and writers and not inherited by child
  // processes. A name holding a zero byte names no file.
  TSystemFile(const std::string& name, TOpenWait openWait) noexcept;
  TSystemFile(const TSystemFile&) = delete;
  TSystemFile& operator=(const TSystemFile&) = delete;
  ~TSystemFile();

  bool IsOpen() const noexcept { return Descriptor_ >= 0; }
  // The C runtime's descriptor of the open file.
  int Descriptor() const noexcept { return Descriptor_; }
  TKind Kind() const noexcept;
  // The size of a regular file; 0 when it cannot be had.
  int64_t Size() const noexcept;
  // Reads at `offset`, not moving any shared position: the byte count, 0 at the end, -1 on
  // failure.
  long ReadAt(void* buffer, size_t count, int64_t offset) noexcept;
  // Reads what comes next, waiting at most `timeout` ms (-1: no limit) for it to arrive: the byte
  // count, 0 at the end or when the time ran out, -1 on failure (EINTR or EAGAIN: try again, with
  // what is left of the time).
  long ReadNext(void* buffer, size_t count, int timeout) noexcept;

 private:
  int Descriptor_ = -1;
};

// Whether `name` names something that exists and is not a directory.
bool ExistsAndIsNoDirectory(const std::string& name) noexcept;

// Whether the character separates a folder from what it holds in a path: '/', and on Windows
// also '\' and a drive's ':'.
bool IsPathDelimiter(char c) noexcept;

}  // namespace varnel
