#pragma once

#include <cstdint>
#include <string_view>

#include "varnel/runtime/MemoryStream.h"
#include "varnel/runtime/Stream.h"

namespace varnel {

// A stream that turns the bytes written to it into Base64 text as they arrive and keeps only the
// text, so that a file received into it is held once, as text, never as bytes and text together.
//
// Every group of three bytes is encoded as soon as it is whole; the 0 to 2 bytes of an unfinished
// group wait for the next write, or for Finish, which encodes them padded. Text() gives the text of
// the bytes written so far, in the alphabet and form of EncodeBase64To, and after Finish it is
// exactly EncodeBase64To's text of everything written, however the bytes were split into writes.
// The text lies in one block that grows as a memory stream does (its own mapping from 1 MiB on,
// grown with mremap and offered for transparent huge pages).
//
// It is a sink: the bytes themselves are gone once encoded. Size() and Position() are both the
// number of bytes written, since every write goes at the end. Read gives 0, as at the end of any
// stream. SetPosition to the end does nothing; any other position raises EStreamError. SetSize
// never changes the size: a size at or above it is taken as the announced size of the whole and
// reserves room for its text where memory allows (nothing is raised when it does not, since the
// room is only a first capacity); a size below it raises EStreamError, since those bytes are text
// already. A write raises EOutOfMemory when the room for its text cannot be had, and changes
// nothing then; a write after Finish raises EStreamError.
class TBase64EncodingStream : public TStream {
 public:
  TBase64EncodingStream() = default;

  int64_t Size() const override { return Size_; }
  void SetSize(int64_t newSize) override;
  int64_t Position() const override { return Size_; }
  void SetPosition(int64_t position) override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;

  // Encodes the bytes of an unfinished group, padded, and closes the stream to further writes.
  // Calling it again does nothing. Raises EOutOfMemory, changing nothing, when the room for the
  // last four characters cannot be had.
  void Finish();
  bool Finished() const noexcept { return Finished_; }

  // The text so far: four characters for every whole group written, and after Finish the padded
  // last group too. Valid until the next write, SetSize or Finish.
  std::string_view Text() const noexcept {
    return {Text_.Memory(), static_cast<size_t>(Text_.Size())};
  }

  // Makes room for the text of byteCount bytes in all, without changing the text; raises
  // EOutOfMemory when that room cannot be had.
  void Reserve(int64_t byteCount);

 private:
  TMemoryStream Text_;
  int64_t Size_ = 0;
  // The bytes of the unfinished group, HeldCount_ of them (0 to 2).
  unsigned char Held_[2] = {0, 0};
  int HeldCount_ = 0;
  bool Finished_ = false;
};

}  // namespace varnel
