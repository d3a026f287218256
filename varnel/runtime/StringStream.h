#pragma once

#include <cstdint>
#include <string>

#include "varnel/runtime/Stream.h"

namespace varnel {

// A stream over a byte string; DataString() gives the bytes written so far.
class TStringStream : public TStream {
 public:
  explicit TStringStream(std::string initial = {}) : DataString_(std::move(initial)) {}

  int64_t Size() const override { return static_cast<int64_t>(DataString_.size()); }
  void SetSize(int64_t newSize) override;
  int64_t Position() const override { return Position_; }
  void SetPosition(int64_t position) override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;

  const std::string& DataString() const noexcept { return DataString_; }

 private:
  std::string DataString_;
  int64_t Position_ = 0;
};

}  // namespace varnel
