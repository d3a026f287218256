#include "varnel/tool/Base64EncodingStream.h"

#include <cstring>
#include <limits>

#include "varnel/runtime/Exception.h"
#include "varnel/tool/Base64.h"

namespace varnel {
namespace {

// Beyond this many bytes the text's length no longer fits the block's arithmetic; no memory holds
// such a text anyway.
constexpr int64_t kMaxReservedBytes = std::numeric_limits<int64_t>::max() / 8 * 3;

}  // namespace

void TBase64EncodingStream::SetSize(int64_t newSize) {
  if (newSize < Size_) throw EStreamError("Encoded bytes cannot be taken back");
  try {
    Reserve(newSize);
  } catch (const EOutOfMemory&) {
    // Only a first capacity: the text still grows as the bytes come, and a write that finds no
    // memory raises then.
  }
}

void TBase64EncodingStream::SetPosition(int64_t position) {
  if (position != Size_) throw EStreamError("An encoding stream cannot seek");
}

int64_t TBase64EncodingStream::Read(void* /*buffer*/, int64_t /*count*/) { return 0; }

void TBase64EncodingStream::Reserve(int64_t byteCount) {
  if (byteCount > kMaxReservedBytes) throw EOutOfMemory();
  Text_.Reserve(Base64Length(byteCount));
}

int64_t TBase64EncodingStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (Finished_) throw EStreamError("Stream write error");
  const auto* input = static_cast<const unsigned char*>(buffer);
  int64_t rest = count;
  const int64_t groups = (HeldCount_ + count) / 3;
  if (groups > 0) {
    // All the room first: when it cannot be had, nothing has changed.
    char* output = Text_.WritePointer(4 * groups);
    if (HeldCount_ > 0) {
      // The held bytes and the first of this write make one whole group.
      unsigned char group[3];
      std::memcpy(group, Held_, static_cast<size_t>(HeldCount_));
      std::memcpy(group + HeldCount_, input, static_cast<size_t>(3 - HeldCount_));
      const unsigned char* whole = group;
      EncodeBase64Group(whole, output, 3);
      input += 3 - HeldCount_;
      rest -= 3 - HeldCount_;
      HeldCount_ = 0;
    }
    const int64_t bulk = rest / 3 * 3;
    EncodeBase64To(input, bulk, output);
    input += bulk;
    rest -= bulk;
    Text_.CommitWrite(4 * groups);
  }
  std::memcpy(Held_ + HeldCount_, input, static_cast<size_t>(rest));
  HeldCount_ += static_cast<int>(rest);
  Size_ += count;
  return count;
}

void TBase64EncodingStream::Finish() {
  if (Finished_) return;
  if (HeldCount_ > 0) {
    char* output = Text_.WritePointer(4);
    const unsigned char* held = Held_;
    EncodeBase64Group(held, output, HeldCount_);
    Text_.CommitWrite(4);
    HeldCount_ = 0;
  }
  Finished_ = true;
}

}  // namespace varnel
