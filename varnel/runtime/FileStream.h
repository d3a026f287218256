#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "varnel/runtime/Stream.h"

namespace varnel {

class TSystemFile;

// A read-only stream over a file, opened so that others may go on reading and writing it. Raises
// EFOpenError when the file cannot be opened or is a directory; closes it in the destructor.
class TFileStream : public TStream {
 public:
  explicit TFileStream(const std::string& fileName);
  ~TFileStream() override;

  // The C runtime descriptor of the file.
  int Handle() const noexcept;
  int64_t Size() const override;
  // A read-only stream cannot change its size: raises EStreamError.
  void SetSize(int64_t newSize) override;
  int64_t Position() const override { return Position_; }
  void SetPosition(int64_t position) override;
  int64_t Read(void* buffer, int64_t count) override;
  // Raises EStreamError: the stream is read-only.
  int64_t Write(const void* buffer, int64_t count) override;

 private:
  // The file behind the system's own interface, which stays inside the library.
  std::unique_ptr<TSystemFile> File_;
  int64_t Position_ = 0;
};

}  // namespace varnel
