// The stream that encodes what is written to it: its text against the encoder's text of the whole,
// however the bytes are split into writes, what it does as a sink, and its use as the destination
// of a read from a real loopback connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "support/ExceptionCheck.h"
#include "support/LoopbackPeer.h"
#include "support/TestLabels.h"
#include "support/TestSystem.h"
#include "varnel/tool/Base64.h"
#include "varnel/tool/Base64EncodingStream.h"

namespace varnel {
namespace {

using test::LoopbackLink;

constexpr int64_t kMiB = int64_t{1} << 20;

std::string RandomBytes(int64_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string data(static_cast<size_t>(n), '\0');
  for (char& c : data) c = static_cast<char>(generator() & 0xff);
  return data;
}

// The encoder's text of the whole, which the stream must give exactly.
std::string WholeText(std::string_view data) {
  std::string text(static_cast<size_t>(Base64Length(static_cast<int64_t>(data.size()))), '\0');
  EncodeBase64To(reinterpret_cast<const unsigned char*>(data.data()),
                 static_cast<int64_t>(data.size()), text.data());
  return text;
}

// Writes data after what the stream holds, in pieces whose sizes `next` gives in turn (the last
// piece is cut to what is left), checking after each write that the size counts every byte and that
// the text holds exactly the whole groups so far.
void WriteInPieces(TBase64EncodingStream& stream, std::string_view data,
                   const std::function<int64_t()>& next) {
  const int64_t before = stream.Size();
  int64_t done = 0;
  const auto total = static_cast<int64_t>(data.size());
  while (done < total) {
    const int64_t n = std::min(std::max<int64_t>(next(), 1), total - done);
    ASSERT_EQ(stream.Write(data.data() + done, n), n);
    done += n;
    ASSERT_EQ(stream.Size(), before + done);
    ASSERT_EQ(stream.Position(), before + done);
    ASSERT_EQ(static_cast<int64_t>(stream.Text().size()), 4 * ((before + done) / 3));
  }
}

// Writes large inputs in many pieces.
VARNEL_TEST_LABELS("Base64EncodingStream.*", "slow");

TEST(Base64EncodingStream, PiecesOfEverySizeGiveTheEncodersTextOfTheWhole) {
  // Every remainder modulo 3 among the piece sizes, from 1 byte to several MiB, around the
  // receive size of a data connection and around the mapping threshold of the text's block.
  const int64_t sizes[] = {
      1,     2,     3,     4,     5,        7,    8,        64,           1000,     4096,
      32767, 32768, 32769, 65536, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 2, 4 * kMiB, 5 * kMiB};
  // Totals with every remainder modulo 3, so that 0, 1 and 2 bytes are held at the end.
  for (const int64_t total : {5 * kMiB + 3, 5 * kMiB + 1, 5 * kMiB + 2}) {
    const std::string data = RandomBytes(total, static_cast<uint32_t>(total));
    const std::string expected = WholeText(data);
    for (const int64_t size : sizes) {
      SCOPED_TRACE("total " + std::to_string(total) + ", pieces of " + std::to_string(size));
      TBase64EncodingStream stream;
      WriteInPieces(stream, data, [size] { return size; });
      stream.Finish();
      ASSERT_EQ(stream.Text().size(), expected.size());
      ASSERT_TRUE(stream.Text() == expected) << "the text differs";
      EXPECT_EQ(stream.Size(), total);
    }
  }
}

TEST(Base64EncodingStream, IrregularPiecesGiveTheEncodersTextOfTheWhole) {
  struct TCase {
    const char* name;
    int64_t total;
    std::function<std::function<int64_t()>()> pieces;
  };
  const TCase cases[] = {
      {"1, 2, 3, ... bytes in turn", 3 * kMiB + 1,
       [] { return [n = int64_t{0}]() mutable { return ++n; }; }},
      {"1 and 2 bytes in turn", 100'000,
       [] { return [n = int64_t{0}]() mutable { return 1 + (n++ & 1); }; }},
      {"random sizes up to 100,000 bytes", 7 * kMiB + 2,
       [] {
         return [g = std::mt19937(11)]() mutable { return static_cast<int64_t>(g() % 100'000); };
       }},
      {"random sizes up to 10 bytes", 1'000'000,
       [] { return [g = std::mt19937(5)]() mutable { return static_cast<int64_t>(g() % 10); }; }},
      {"one byte, then the rest whole", 2 * kMiB,
       [] {
         return [n = int64_t{0}]() mutable {
           return n++ == 0 ? 1 : std::numeric_limits<int64_t>::max();
         };
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = RandomBytes(c.total, static_cast<uint32_t>(c.total) * 7);
    TBase64EncodingStream stream;
    WriteInPieces(stream, data, c.pieces());
    stream.Finish();
    ASSERT_TRUE(stream.Text() == WholeText(data)) << "the text differs";
  }
}

TEST(Base64EncodingStream, TextHoldsTheWholeGroupsUntilFinishPadsTheRest) {
  struct TCase {
    std::string_view data;
    std::string_view before;
    std::string_view after;
  };
  const TCase cases[] = {
      {"", "", ""},
      {"f", "", "Zg=="},
      {"fo", "", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9v", "Zm9vYg=="},
      {"fooba", "Zm9v", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.data));
    TBase64EncodingStream stream;
    // One byte a write, so the held bytes cross every write.
    for (const char byte : c.data) ASSERT_EQ(stream.Write(&byte, 1), 1);
    EXPECT_EQ(stream.Text(), c.before);
    EXPECT_FALSE(stream.Finished());
    stream.Finish();
    EXPECT_TRUE(stream.Finished());
    EXPECT_EQ(stream.Text(), c.after);
    // Finishing again adds nothing.
    stream.Finish();
    EXPECT_EQ(stream.Text(), c.after);
    EXPECT_EQ(stream.Size(), static_cast<int64_t>(c.data.size()));
  }
}

TEST(Base64EncodingStream, ActsAsASink) {
  TBase64EncodingStream stream;
  stream.WriteBuffer("foobar!", 7);
  ASSERT_EQ(stream.Text(), "Zm9vYmFy");

  {
    SCOPED_TRACE("writes of no bytes");
    EXPECT_EQ(stream.Write("x", 0), 0);
    EXPECT_EQ(stream.Write("x", -5), 0);
    EXPECT_EQ(stream.Size(), 7);
  }
  {
    SCOPED_TRACE("reading gives nothing and touches nothing");
    char buffer[4] = {'.', '.', '.', '.'};
    EXPECT_EQ(stream.Read(buffer, 4), 0);
    EXPECT_EQ(std::string_view(buffer, 4), "....");
  }
  {
    SCOPED_TRACE("seeking");
    stream.SetPosition(7);
    for (const int64_t position : {int64_t{0}, int64_t{6}, int64_t{8}}) {
      SCOPED_TRACE(position);
      EXPECT_EQ(test::Raised([&] { stream.SetPosition(position); }),
                "EStreamError: An encoding stream cannot seek");
    }
  }
  {
    SCOPED_TRACE("setting the size");
    EXPECT_EQ(test::Raised([&] { stream.SetSize(6); }),
              "EStreamError: Encoded bytes cannot be taken back");
    // A size at or above the bytes written is only a first capacity; one that no memory can hold
    // is passed over.
    for (const int64_t size : {int64_t{7}, int64_t{100}, std::numeric_limits<int64_t>::max()}) {
      SCOPED_TRACE(size);
      stream.SetSize(size);
    }
    EXPECT_EQ(stream.Size(), 7);
    EXPECT_EQ(stream.Position(), 7);
  }
  // After all of that, the stream still goes on where it was.
  stream.WriteBuffer("?", 1);
  stream.Finish();
  EXPECT_EQ(stream.Text(), "Zm9vYmFyIT8=");
  {
    SCOPED_TRACE("writing after the end");
    EXPECT_EQ(test::Raised([&] { stream.WriteBuffer("x", 1); }),
              "EStreamError: Stream write error");
    EXPECT_EQ(stream.Text(), "Zm9vYmFyIT8=");
    EXPECT_EQ(stream.Size(), 8);
  }
}

TEST(Base64EncodingStream, ASizeGivenInAdvanceIsRoomForTheWholeText) {
  const std::string data = RandomBytes(3 * kMiB + 1, 3);
  TBase64EncodingStream stream;
  stream.SetSize(static_cast<int64_t>(data.size()));
  stream.WriteBuffer(data.data(), 1);
  // The block that holds the first text already has room for all of it: it never moves.
  const char* block = stream.Text().data();
  WriteInPieces(stream, std::string_view(data).substr(1), [] { return int64_t{65536}; });
  stream.Finish();
  EXPECT_EQ(stream.Text().data(), block);
  EXPECT_TRUE(stream.Text() == WholeText(data));

  TBase64EncodingStream unreserved;
  EXPECT_EQ(test::Raised([&] { unreserved.Reserve(std::numeric_limits<int64_t>::max()); }),
            "EOutOfMemory: Out of memory");
  EXPECT_EQ(unreserved.Size(), 0);
}

// Receiving from a real connection, in each of the ways a connection reads into a stream.
TEST(Base64EncodingStream, ReceivesFromAConnection) {
  const std::string data = RandomBytes(300'001, 9);
  const std::string expected = WholeText(data);
  {
    SCOPED_TRACE("until the peer closes, sent in pieces");
    LoopbackLink link;
    link.peer.Background([&](test::LoopbackPeer& peer) {
      peer.SendPieces(data, 10'007, 0);
      peer.Close();
    });
    TBase64EncodingStream stream;
    link.client.ReadToStream(stream, -1, true);
    EXPECT_EQ(link.peer.Errors(), "");
    stream.Finish();
    EXPECT_TRUE(stream.Text() == expected);
  }
  {
    SCOPED_TRACE("an exact count, with more bytes after it");
    LoopbackLink link;
    link.peer.Send(data + "after");
    TBase64EncodingStream stream;
    link.client.ReadToStream(stream, static_cast<int32_t>(data.size()), false);
    stream.Finish();
    EXPECT_TRUE(stream.Text() == expected);
    EXPECT_EQ(stream.Size(), static_cast<int64_t>(data.size()));
  }
  {
    SCOPED_TRACE("a count the peer announces");
    LoopbackLink link;
    const auto n = static_cast<uint32_t>(data.size());
    const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xff),
                            static_cast<char>(n >> 8 & 0xff), static_cast<char>(n & 0xff)};
    link.peer.Send(std::string(length, 4) + data);
    TBase64EncodingStream stream;
    link.client.ReadToStream(stream, -1, false);
    stream.Finish();
    EXPECT_TRUE(stream.Text() == expected);
  }
  {
    SCOPED_TRACE("reset by the peer after some bytes");
    LoopbackLink link;
    TBase64EncodingStream stream;
    link.peer.Send(std::string_view(data).substr(0, 100'000));
    ASSERT_TRUE(test::WaitForPending(link.client, 100'000));
    link.peer.Reset();
    // Where a receive cannot tell the reset from an orderly close (test::ReceiveReportsAReset),
    // the read ends there as it does at the peer's close, without an error.
    const std::string outcomes = test::ResetOutcomes(
        "EIdSocketError(10054): Socket Error # 10054\r\nConnection reset by peer.", "nothing");
    const std::string raised = test::Raised([&] { link.client.ReadToStream(stream, -1, true); });
    EXPECT_TRUE(test::IsOneOf(raised, outcomes)) << raised << " is not " << outcomes;
    // What arrived before the reset is encoded as far as its whole groups.
    EXPECT_EQ(stream.Size(), 100'000);
    EXPECT_TRUE(stream.Text() == std::string_view(expected).substr(0, 4 * 33'333));
  }
}

}  // namespace
}  // namespace varnel
