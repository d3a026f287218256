/*
 * Drives TMemoryStream through growth, shrinking, in-place writing and removal from the front, and
 * compares its contents with strings built independently. In-place writing has two steps:
 * WritePointer gives room at the position, and CommitWrite then makes the bytes count. Further
 * tests hold TMemoryStream and TStringStream to the same position rules, check WriteBuffer on a
 * stream that takes too little, and check which streams AsMemoryStream accepts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "support/ExceptionCheck.h"
#include "support/TestBytes.h"
#include "support/TestLabels.h"
#include "varnel/runtime/Exception.h"
#include "varnel/runtime/MemoryStream.h"
#include "varnel/runtime/StringStream.h"

namespace varnel {
namespace {

using namespace std::string_literals;

constexpr int64_t kMiB = int64_t{1} << 20;

// Looks straight at the memory and leaves the position alone, so it can be used between steps that
// depend on the position.
std::string Bytes(const TMemoryStream& stream) {
  return std::string(stream.Memory(), static_cast<size_t>(stream.Size()));
}

// Everything in the stream, read from its start; the position is left at the end.
std::string ReadAll(TStream& stream) {
  std::string bytes(static_cast<size_t>(stream.Size()), '\0');
  stream.SetPosition(0);
  // Cut to the count Read returned, so a short read shows up as a shorter string and not as
  // trailing zeros.
  bytes.resize(static_cast<size_t>(stream.Read(bytes.data(), stream.Size())));
  return bytes;
}

TEST(MemoryStreamGrowth, KeepsEveryByteWhileGrowingPastTheMappingThreshold) {
  const std::string pattern = test::PatternBytes(static_cast<size_t>(5 * kMiB + 17));
  struct Case {
    int64_t chunk;
    bool direct;
  };
  // The odd 17 bytes make the last chunk a partial one in every case. With kMiB - 1, for example,
  // five full chunks leave 22 bytes for the sixth.
  const Case cases[] = {{4096, false}, {kMiB - 1, false}, {65536, true}, {3 * kMiB, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "chunk " << c.chunk << (c.direct ? " direct" : ""));
    TMemoryStream stream;
    for (int64_t done = 0; done < static_cast<int64_t>(pattern.size());) {
      const int64_t n = std::min<int64_t>(c.chunk, static_cast<int64_t>(pattern.size()) - done);
      if (c.direct) {
        // Room for more than is put there, as a receive into a buffer would ask for.
        std::memcpy(stream.WritePointer(c.chunk), pattern.data() + done, static_cast<size_t>(n));
        // Only the n bytes filled are committed. In the last round the pointer was asked for
        // c.chunk bytes, and the unused room must not count towards Size.
        stream.CommitWrite(n);
      } else {
        ASSERT_EQ(stream.Write(pattern.data() + done, n), n);
      }
      done += n;
    }
    EXPECT_EQ(stream.Size(), static_cast<int64_t>(pattern.size()));
    EXPECT_EQ(stream.Position(), stream.Size());
    EXPECT_GE(stream.Capacity(), stream.Size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, megabytes long, on a
    // mismatch.
    EXPECT_TRUE(Bytes(stream) == pattern);
    EXPECT_TRUE(ReadAll(stream) == pattern);

    stream.Clear();
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(stream.Capacity(), 0);
    // Clear must also have put the position back to 0. Had it stayed at the old end, this write
    // would leave a gap of zeros in front of "again".
    stream.WriteBuffer("again", 5);
    EXPECT_EQ(Bytes(stream), "again");
  }
}

// Grows and shrinks through large sizes.
VARNEL_TEST_LABELS("MemoryStreamSetSize.ZeroFillsWhatReappearsAfterShrinking", "slow");

TEST(MemoryStreamSetSize, ZeroFillsWhatReappearsAfterShrinking) {
  struct Case {
    int64_t filled;
    int64_t shrunk;
    int64_t grown;
    bool growByWriting;
  };
  // The bytes cut off by shrinking were 0xab, so any that come back when the stream grows again
  // are visible. For 1000, 10, 1000 the result is 10 bytes of 0xab, 989 zeros and the final 0xab.
  const Case cases[] = {
      {1000, 10, 1000, false},
      {1000, 10, 1000, true},
      {512 * 1024, 100, 3 * kMiB, false},  // from the heap into a mapping
      {512 * 1024, 100, 3 * kMiB, true},
      {3 * kMiB, 100, 3 * kMiB, false},
      {3 * kMiB, 100, 3 * kMiB, true},
      {3 * kMiB, kMiB + 5, 9 * kMiB, false},
      {3 * kMiB, 0, 2 * kMiB + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.filled << " " << c.shrunk << " " << c.grown
                                    << (c.growByWriting ? " by writing" : ""));
    TMemoryStream stream;
    stream.WriteBuffer(std::string(static_cast<size_t>(c.filled), '\xab').data(), c.filled);
    stream.SetSize(c.shrunk);
    // The position stood at the old end, and shrinking pulls it back to the new one.
    EXPECT_EQ(stream.Position(), c.shrunk);
    if (c.growByWriting) {
      // Here the write beyond the end has to fill the gap itself; in the other branch SetSize has
      // filled it already.
      stream.SetPosition(c.grown - 1);
      stream.WriteBuffer("\xab", 1);
    } else {
      stream.SetSize(c.grown);
      stream.SetPosition(c.grown - 1);
      stream.WriteBuffer("\xab", 1);
    }
    ASSERT_EQ(stream.Size(), c.grown);
    const std::string expected = std::string(static_cast<size_t>(c.shrunk), '\xab') +
                                 std::string(static_cast<size_t>(c.grown - c.shrunk - 1), '\0') +
                                 "\xab";
    EXPECT_TRUE(Bytes(stream) == expected);
  }
}

TEST(MemoryStreamWritePointer, PutsBytesAtThePositionAndZeroFillsAGap) {
  for (const int64_t start : {int64_t{0}, int64_t{300}, 2 * kMiB}) {
    SCOPED_TRACE(start);
    TMemoryStream stream;
    const std::string front(static_cast<size_t>(start), 'a');
    stream.WriteBuffer(front.data(), start);
    stream.SetPosition(start + 5);
    char* const target = stream.WritePointer(100);
    // Fatal on a mismatch, because the bytes are copied through this pointer next.
    ASSERT_EQ(target, stream.Memory() + start + 5);
    EXPECT_GE(stream.Capacity(), start + 105);
    // WritePointer alone changes no size. From 300 bytes with the position at 305, Size stays 300
    // until CommitWrite(3) makes it 308: five zeros and "xyz".
    EXPECT_EQ(stream.Size(), start);
    std::memcpy(target, "xyz", 3);
    stream.CommitWrite(3);
    EXPECT_EQ(stream.Size(), start + 8);
    EXPECT_EQ(stream.Position(), start + 8);
    EXPECT_TRUE(Bytes(stream) == front + "\0\0\0\0\0xyz"s);
  }
}

TEST(MemoryStreamDiscardFront, RemovesLeadingBytesAndMovesThePositionBack) {
  struct Case {
    int64_t position;
    int64_t count;
    std::string expected;
    int64_t expectedPosition;
  };
  // The position drops by the count but not below 0, and one past the end stays past it: 10 less 3
  // is 7, while only 5 bytes remain. A count above the size empties the stream, and a negative one
  // does nothing.
  const Case cases[] = {
      {8, 0, "abcdefgh", 8}, {8, 3, "defgh", 5}, {1, 3, "defgh", 0},     {10, 3, "defgh", 7},
      {4, 8, "", 0},         {4, 20, "", 0},     {4, -1, "abcdefgh", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.position << " " << c.count);
    TMemoryStream stream;
    stream.WriteBuffer("abcdefgh", 8);
    stream.SetPosition(c.position);
    stream.DiscardFront(c.count);
    EXPECT_EQ(Bytes(stream), c.expected);
    EXPECT_EQ(stream.Size(), static_cast<int64_t>(c.expected.size()));
    EXPECT_EQ(stream.Position(), c.expectedPosition);
  }
  TMemoryStream large;
  const std::string pattern = test::PatternBytes(static_cast<size_t>(3 * kMiB));
  large.WriteBuffer(pattern.data(), 3 * kMiB);
  large.DiscardFront(kMiB + 1);
  EXPECT_TRUE(Bytes(large) == pattern.substr(kMiB + 1));
  // Writing left the position at 3 MiB; less the 1 MiB + 1 discarded, that is 2 MiB - 1, again the
  // end.
  EXPECT_EQ(large.Position(), 2 * kMiB - 1);
}

// The rules every stream keeps for its position, checked on each kind of stream.
TEST(StreamPosition, ClampsAndFillsAlike) {
  // Factories and not objects, so each kind starts from an empty stream with its position at 0.
  const std::pair<const char*, std::function<std::unique_ptr<TStream>()>> kinds[] = {
      {"TMemoryStream", [] { return std::make_unique<TMemoryStream>(); }},
      {"TStringStream", [] { return std::make_unique<TStringStream>(); }},
  };
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    const std::unique_ptr<TStream> stream = make();
    char buffer[16] = {};
    stream->SetPosition(-5);
    EXPECT_EQ(stream->Position(), 0);
    EXPECT_EQ(stream->Write("hello", 5), 5);
    EXPECT_EQ(stream->Write("x", 0), 0);
    EXPECT_EQ(stream->Size(), 5);
    // A position beyond the end is allowed: reading there gives nothing and does not move it.
    // Shrinking to 3 then pulls it back from 8 to 3.
    stream->SetPosition(8);
    EXPECT_EQ(stream->Read(buffer, 4), 0);
    EXPECT_EQ(stream->Position(), 8);
    stream->SetSize(3);
    EXPECT_EQ(stream->Position(), 3);
    stream->SetPosition(6);
    stream->WriteBuffer("x", 1);
    // The write at 6 turned bytes 3 to 5 into zeros. They must not be the "lo" that SetSize(3) cut
    // off.
    EXPECT_EQ(ReadAll(*stream), "hel\0\0\0x"s);
    stream->SetPosition(1);
    EXPECT_EQ(stream->Read(buffer, -1), 0);
    EXPECT_EQ(stream->Read(buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "el");
    EXPECT_EQ(stream->Position(), 3);
    stream->SetSize(-1);
    EXPECT_EQ(stream->Size(), 0);
    EXPECT_EQ(stream->Position(), 0);
  }
  TStringStream text("abc");
  EXPECT_EQ(text.Position(), 0);
  // A string stream made from text starts at its front, so appending needs this step first.
  text.SetPosition(3);
  text.WriteBuffer("de", 2);
  EXPECT_EQ(text.DataString(), "abcde");
}

TEST(StreamWriteBuffer, RaisesWhenTheStreamTakesTooFewBytes) {
  // A stream that takes at most two bytes per write.
  class TShortStream : public TStringStream {
   public:
    int64_t Write(const void* buffer, int64_t count) override {
      return TStringStream::Write(buffer, std::min<int64_t>(count, 2));
    }
  };
  TShortStream stream;
  stream.WriteBuffer("ab", 2);
  stream.WriteBuffer("", 0);
  EXPECT_EQ(test::Raised([&] { stream.WriteBuffer("cde", 3); }),
            "EStreamError: Stream write error");
  // WriteBuffer does not try again after a short write. The "cd" that was taken stays in the
  // stream although the call raised; a retry would have given "abcde".
  EXPECT_EQ(stream.DataString(), "abcd");
}

TEST(MemoryStreamInPlace, OnlyMemoryStreamsAndTheirKinAreContiguous) {
  // A class that adds nothing, as the connection's buffer does.
  class TBuffer : public TMemoryStream {};
  TMemoryStream memory;
  TBuffer buffer;
  TStringStream text("abc");
  TStream& bufferAsStream = buffer;
  EXPECT_EQ(AsMemoryStream(memory), &memory);
  // The static type here is TStream, so the answer depends on the object's real type, and it is
  // the same object, not a copy.
  EXPECT_EQ(AsMemoryStream(bufferAsStream), static_cast<TMemoryStream*>(&buffer));
  EXPECT_EQ(AsMemoryStream(text), nullptr);

  // What is filled in place is what the stream then holds.
  TMemoryStream* inPlace = AsMemoryStream(bufferAsStream);
  ASSERT_NE(inPlace, nullptr);
  std::memcpy(inPlace->WritePointer(3), "xyz", 3);
  inPlace->CommitWrite(3);
  EXPECT_EQ(ReadAll(buffer), "xyz");
}

}  // namespace
}  // namespace varnel
