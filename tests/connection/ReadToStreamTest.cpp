#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/ExceptionCheck.h"
#include "support/LoopbackPeer.h"
#include "support/TestBytes.h"
#include "support/TestSystem.h"
#include "varnel/connection/IdTCPConnection.h"
#include "varnel/net/IdTCPClient.h"
#include "varnel/runtime/MemoryStream.h"
#include "varnel/runtime/StringStream.h"

namespace varnel {
namespace {

using test::LoopbackLink;
using test::LoopbackPeer;
using test::PatternBytes;
using test::Raised;
using test::RecordingIntercept;
using test::RecordReceives;
using test::WaitForPending;
using Lines = std::vector<std::string>;

// The text Raised gives for an orderly close: exception class, colon, message. A call that raises
// nothing gives "nothing" instead.
const std::string kClosed = "EIdConnClosedGracefully: Connection Closed Gracefully.";

// The memory stream is received into in place, any other stream through a buffer: every case runs
// with both.
enum class StreamKind { Memory, String };
constexpr StreamKind kKinds[] = {StreamKind::Memory, StreamKind::String};

const char* NameOf(StreamKind kind) {
  return kind == StreamKind::Memory ? "memory stream" : "string stream";
}

// Writing leaves the position behind the last byte, so it is set explicitly afterwards. With
// "0123456789" and position 4, the next byte written replaces the '4'. The defaults give an empty
// stream at position 0.
std::unique_ptr<TStream> MakeStream(StreamKind kind, const std::string& initial = {},
                                    int64_t position = 0) {
  std::unique_ptr<TStream> stream;
  if (kind == StreamKind::Memory) {
    stream = std::make_unique<TMemoryStream>();
  } else {
    stream = std::make_unique<TStringStream>();
  }
  stream->WriteBuffer(initial.data(), static_cast<int64_t>(initial.size()));
  stream->SetPosition(position);
  return stream;
}

// The whole content of a stream, its position left where it was.
std::string Contents(TStream& stream) {
  const int64_t position = stream.Position();
  std::string bytes(static_cast<size_t>(stream.Size()), '\0');
  stream.SetPosition(0);
  const int64_t got = stream.Read(bytes.data(), stream.Size());
  // A short read would otherwise leave trailing zero bytes that look like content, so the string
  // is cut to what Read returned.
  bytes.resize(static_cast<size_t>(got));
  stream.SetPosition(position);
  return bytes;
}

// The reading work events and OnDisconnected of a connection.
struct WorkLog {
  // The handlers capture this object by pointer, so it has to stay in place while the connection
  // raises events. A case that wants only the events of one read creates the log right before that
  // read.
  explicit WorkLog(TIdTCPConnection& connection) {
    connection.SetOnWorkBegin([this](TIdComponent&, TWorkMode mode, int32_t max) {
      if (mode == TWorkMode::wkReading) Events.push_back("begin " + std::to_string(max));
    });
    connection.SetOnWork([this](TIdComponent&, TWorkMode mode, int32_t count) {
      // Work in other modes is dropped, so the event lists can be compared exactly.
      if (mode != TWorkMode::wkReading) return;
      Events.push_back("work " + std::to_string(count));
      Totals.push_back(count);
    });
    connection.SetOnWorkEnd([this](TIdComponent&, TWorkMode mode) {
      if (mode == TWorkMode::wkReading) Events.push_back("end");
    });
    // Counted apart from Events, so that a disconnect does not disturb the expected order of
    // begin, work and end.
    connection.SetOnDisconnected([this](TComponent&) { ++Disconnects; });
  }
  Lines Events;
  std::vector<int32_t> Totals;
  int Disconnects = 0;
};

TEST(ReadToStreamUntilClose, PeerSendingInPiecesThenClosing) {
  const std::string data = PatternBytes(100000);
  for (const StreamKind kind : kKinds) {
    SCOPED_TRACE(NameOf(kind));
    LoopbackLink link;
    WorkLog log(link.client);
    auto stream = MakeStream(kind);
    // The peer sends while the client is already reading, so the read has to put several receives
    // together. The lambda holds data by reference, which works because data outlives every round
    // of the loop.
    link.peer.Background([&data](LoopbackPeer& p) {
      p.SendPieces(data, 7000, 500);
      p.Close();
    });
    link.client.ReadToStream(*stream, -1, true);
    EXPECT_EQ(link.peer.Errors(), "");
    EXPECT_EQ(stream->Size(), 100000);
    EXPECT_EQ(stream->Position(), 100000);
    EXPECT_TRUE(Contents(*stream) == data);

    // The least possible is four: begin, one receive with data, the zero-byte receive at the
    // close, and end.
    ASSERT_GE(log.Events.size(), 4u);
    EXPECT_EQ(log.Events.front(), "begin 0");
    EXPECT_EQ(log.Events.back(), "end");
    // Running totals, the closing zero-byte receive repeating the last one.
    ASSERT_GE(log.Totals.size(), 2u);
    EXPECT_EQ(log.Totals[log.Totals.size() - 2], 100000);
    EXPECT_EQ(log.Totals.back(), 100000);
    for (size_t i = 1; i < log.Totals.size(); ++i) EXPECT_LE(log.Totals[i - 1], log.Totals[i]);
    // However many receives it takes, the whole read counts as one piece of work.
    EXPECT_EQ(std::count(log.Events.begin(), log.Events.end(), "end"), 1);
    EXPECT_FALSE(link.client.IsConnected());
    EXPECT_EQ(log.Disconnects, 1);
  }
}

// A reader that looks for bytes a while before it sleeps: pieces that come while it looks, and
// pieces that come only after it has gone to sleep, all arrive, and the close still ends the read.
TEST(ReadToStreamUntilClose, ReceiveLingerLosesNothing) {
  const std::string data = PatternBytes(30000);
  for (const StreamKind kind : kKinds) {
    for (const int pause : {200, 20000}) {
      SCOPED_TRACE(std::string(NameOf(kind)) + ", pieces " + std::to_string(pause) + " us apart");
      LoopbackLink link;
      EXPECT_EQ(link.client.ReceiveLinger(), 0);
      link.client.SetReceiveLinger(5000);
      auto stream = MakeStream(kind);
      link.peer.Background([&data, pause](LoopbackPeer& p) {
        p.SendPieces(data, 3000, pause);
        p.Close();
      });
      EXPECT_EQ(Raised([&] { link.client.ReadToStream(*stream, -1, true); }), "nothing");
      EXPECT_EQ(link.peer.Errors(), "");
      EXPECT_TRUE(Contents(*stream) == data);
      EXPECT_FALSE(link.client.IsConnected());
    }
  }
}

TEST(ReadToStreamUntilClose, PeerClosingWithoutData) {
  for (const StreamKind kind : kKinds) {
    SCOPED_TRACE(NameOf(kind));
    LoopbackLink link;
    WorkLog log(link.client);
    // Bytes after the position are cut off even when nothing arrives.
    auto stream = MakeStream(kind, "0123456789", 4);
    link.peer.Close();
    link.client.ReadToStream(*stream, -1, true);
    EXPECT_EQ(Contents(*stream), "0123");
    EXPECT_EQ(stream->Position(), 4);
    // The single "work 0" comes from the receive that reports the close. A connection that is not
    // open makes no receive and logs no work at all.
    EXPECT_EQ(log.Events, (Lines{"begin 0", "work 0", "end"}));
    EXPECT_FALSE(link.client.IsConnected());
    EXPECT_EQ(log.Disconnects, 1);
  }
}

TEST(ReadToStreamUntilClose, WritesAtThePositionAndCutsTheRest) {
  for (const StreamKind kind : kKinds) {
    SCOPED_TRACE(NameOf(kind));
    LoopbackLink link;
    auto stream = MakeStream(kind, "0123456789", 4);
    link.peer.Send("abc");
    link.peer.Close();
    link.client.ReadToStream(*stream);  // the defaults read until the close
    // "abc" replaces the bytes at 4, 5 and 6, and the old "789" behind it is cut off, which leaves
    // 4 + 3 = 7 bytes.
    EXPECT_EQ(Contents(*stream), "0123abc");
    EXPECT_EQ(stream->Size(), 7);
    EXPECT_EQ(stream->Position(), 7);
  }
}

// With the flag true the count does not limit the read: 50 is given, 80 bytes arrive, and all 80
// are kept behind the 2 already there, ending at position 82.
TEST(ReadToStreamUntilClose, CountGivenOnlySizesTheStreamInAdvance) {
  const std::string data = PatternBytes(80);
  for (const StreamKind kind : kKinds) {
    SCOPED_TRACE(NameOf(kind));
    LoopbackLink link;
    auto stream = MakeStream(kind, "xy", 2);
    // Stays -1 if the begin event is not raised. The handler samples the size there to show that
    // the stream is already enlarged, to 52 bytes, when work begins.
    int64_t sizeAtBegin = -1;
    link.client.SetOnWorkBegin(
        [&](TIdComponent&, TWorkMode, int32_t) { sizeAtBegin = stream->Size(); });
    link.peer.Background([&data](LoopbackPeer& p) {
      p.SendPieces(data, 30);
      p.Close();
    });
    link.client.ReadToStream(*stream, 50, true);
    EXPECT_EQ(link.peer.Errors(), "");
    EXPECT_EQ(sizeAtBegin, 2 + 50);
    EXPECT_EQ(Contents(*stream), "xy" + data);
    EXPECT_EQ(stream->Position(), 82);
  }
}

TEST(ReadToStreamUntilClose, ResetByThePeerRaisesAndKeepsWhatWasWritten) {
  for (const StreamKind kind : kKinds) {
    SCOPED_TRACE(NameOf(kind));
    LoopbackLink link;
    WorkLog log(link.client);
    auto stream = MakeStream(kind);
    link.peer.Send("abc");
    // A reset can discard bytes the receiver has not taken yet, so "abc" must be in the
    // connection's buffer before the peer resets.
    ASSERT_TRUE(WaitForPending(link.client, 3));
    link.peer.Reset();
    // Where a receive may report the reset as an orderly close (test::ReceiveReportsAReset), the
    // read may end there as at the peer's close, without an error.
    const std::string outcomes = test::ResetOutcomes(
        "EIdSocketError(10054): Socket Error # 10054\r\nConnection reset by peer.", "nothing");
    const std::string raised = Raised([&] { link.client.ReadToStream(*stream, -1, true); });
    EXPECT_TRUE(test::IsOneOf(raised, outcomes)) << raised << " is not " << outcomes;
    EXPECT_EQ(Contents(*stream), "abc");
    // The end event is raised even when the read leaves through an exception, so begin and end
    // stay paired.
    EXPECT_EQ(log.Events.back(), "end");
  }
}

TEST(ReadToStreamExactCount, BytesAlreadyBufferedNeedNoReceive) {
  for (const StreamKind kind : kKinds) {
    SCOPED_TRACE(NameOf(kind));
    LoopbackLink link;
    RecordingIntercept intercept;
    RecordReceives(link.client, intercept);
    link.peer.Send("150 go\r\n0123456789ABCDE");
    // 23 is the 8 bytes of "150 go\r\n" plus the 15 behind them. Waiting for all of them means
    // that the read of 10 can be served from the buffer alone.
    ASSERT_TRUE(WaitForPending(link.client, 23));
    EXPECT_EQ(link.client.ReadLine(), "150 go");
    // Taken after ReadLine, so that any receive made from here on shows up as a difference.
    const size_t receives = intercept.ReceiveSizes.size();
    WorkLog log(link.client);
    auto stream = MakeStream(kind);
    link.client.ReadToStream(*stream, 10, false);
    EXPECT_EQ(intercept.ReceiveSizes.size(), receives);
    EXPECT_EQ(Contents(*stream), "0123456789");
    EXPECT_EQ(stream->Position(), 10);
    // Work is reported per receive, so a read served from the buffer logs only its begin and end.
    EXPECT_EQ(log.Events, (Lines{"begin 10", "end"}));
    // The bytes after the count stay for the next read, and the connection stays open.
    EXPECT_EQ(link.client.PendingView(), "ABCDE");
    EXPECT_TRUE(link.client.IsConnected());
  }
}

TEST(ReadToStreamExactCount, ReceivesNoMoreThanTheCount) {
  const std::string data = PatternBytes(3000);
  for (const StreamKind kind : kKinds) {
    SCOPED_TRACE(NameOf(kind));
    LoopbackLink link;
    RecordingIntercept intercept;
    RecordReceives(link.client, intercept);
    link.client.SetRecvBufferSize(1024);
    WorkLog log(link.client);
    auto stream = MakeStream(kind);
    // The reply line goes out right behind the data, so a receive that ignored the count could
    // take part of it.
    link.peer.Send(data + "226 next\r\n");
    link.client.ReadToStream(*stream, 3000, false);
    EXPECT_TRUE(Contents(*stream) == data);
    // Each receive asks for at most RecvBufferSize and never past the count.
    ASSERT_EQ(intercept.ReceiveSizes.size(), intercept.ReceivedChunks.size());
    // Replays the receives: each may ask for at most the smaller of 1024 and what is still due. If
    // every receive came back full, the sizes asked would be 1024, 1024 and 952.
    int32_t remaining = 3000;
    for (size_t i = 0; i < intercept.ReceiveSizes.size(); ++i) {
      EXPECT_LE(intercept.ReceiveSizes[i], std::min(remaining, 1024));
      remaining -= static_cast<int32_t>(intercept.ReceivedChunks[i].size());
    }
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(log.Totals.back(), 3000);
    EXPECT_EQ(link.client.ReadLine("", 5000), "226 next");
  }
}

// An exact read sizes the stream first, to 2 + 10 = 12, and does not shrink it again on failure.
// The position, 2 + 5 = 7, is what tells how much really arrived.
TEST(ReadToStreamExactCount, PeerClosingEarlyRaisesAndKeepsTheSizeSet) {
  for (const StreamKind kind : kKinds) {
    SCOPED_TRACE(NameOf(kind));
    LoopbackLink link;
    WorkLog log(link.client);
    auto stream = MakeStream(kind, "xy", 2);
    link.peer.Send("12345");
    link.peer.Close();
    EXPECT_EQ(Raised([&] { link.client.ReadToStream(*stream, 10, false); }), kClosed);
    EXPECT_EQ(stream->Size(), 2 + 10);
    EXPECT_EQ(stream->Position(), 2 + 5);
    // Only the first 7 bytes are compared, since the 5 behind them were reserved but not received.
    EXPECT_EQ(Contents(*stream).substr(0, 7), "xy12345");
    EXPECT_EQ(log.Events.front(), "begin 10");
    EXPECT_EQ(log.Events.back(), "end");
    EXPECT_FALSE(link.client.IsConnected());
    EXPECT_EQ(log.Disconnects, 1);
  }
}

TEST(ReadToStreamAnnounced, LengthPrefixGivesTheCount) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
    std::string left;
  };
  // The prefix is big-endian, so 00 00 01 00 announces 256 bytes, which takes at least three
  // receives at a buffer size of 100. Explicit lengths keep the embedded zeros, and the split
  // literals keep "abc" from being read as more hex digits of \x03.
  const Case cases[] = {
      {"three bytes",
       std::string("\0\0\0\x03"
                   "abcrest",
                   11),
       "abc", "rest"},
      {"zero bytes",
       std::string("\0\0\0\0"
                   "rest",
                   8),
       "", "rest"},
      {"count past one receive", std::string("\0\0\x01\x00", 4) + std::string(256, 'z') + "!",
       std::string(256, 'z'), "!"},
  };
  for (const StreamKind kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << NameOf(kind) << ", " << c.name);
      LoopbackLink link;
      WorkLog log(link.client);
      link.client.SetRecvBufferSize(100);
      auto stream = MakeStream(kind);
      link.peer.Send(c.bytes);
      link.client.ReadToStream(*stream, -1, false);
      EXPECT_EQ(Contents(*stream), c.expected);
      EXPECT_EQ(log.Events.front(), "begin " + std::to_string(c.expected.size()));
      // The 4 bytes of the announcement are not counted.
      for (const int32_t total : log.Totals) {
        EXPECT_LE(total, static_cast<int32_t>(c.expected.size()));
      }
      // The bytes behind the announced count may not have been received yet, because the read
      // stops at its count.
      ASSERT_TRUE(WaitForPending(link.client, static_cast<int32_t>(c.left.size())));
      EXPECT_EQ(link.client.PendingView(), c.left);
    }
  }
}

// A fixed read takes its bytes from the buffer only once all of them are there, so the 2 bytes
// that came in stay available after the failure to get 4.
TEST(ReadToStreamFixed, ShortInputRaisesAndStaysBuffered) {
  LoopbackLink link;
  link.peer.Send("ab");
  link.peer.Close();
  char destination[4] = {};
  EXPECT_EQ(Raised([&] { link.client.ReadFixed(destination, 4); }), kClosed);
  EXPECT_EQ(link.client.PendingView(), "ab");
  EXPECT_FALSE(link.client.IsConnected());
  // An announcement cut short ends the same way.
  auto stream = MakeStream(StreamKind::Memory);
  // With the flag false and no count, the read first needs the 4 prefix bytes. Only "ab" is left
  // and the connection is closed, so it fails before any data is written.
  EXPECT_EQ(Raised([&] { link.client.ReadToStream(*stream, -1, false); }), kClosed);
  EXPECT_EQ(link.client.PendingView(), "ab");
}

TEST(ReadToStreamFixed, NetIntByteOrder) {
  LoopbackLink link;
  link.peer.Send("\x01\x02\x03\x04\x01\x02\x03\x04\xFF\xFF\xFF\xFE");
  EXPECT_EQ(link.client.ReadNetInt(true), 0x01020304u);
  uint32_t host = 0;
  // Without conversion the value is the four bytes as they lie in memory, so the expectation is
  // built with memcpy and holds on any host. A little-endian host gives 0x04030201.
  std::memcpy(&host, "\x01\x02\x03\x04", 4);
  EXPECT_EQ(link.client.ReadNetInt(false), host);
  // The result is unsigned; FF FF FF FE becomes -2 only through the cast.
  EXPECT_EQ(static_cast<int32_t>(link.client.ReadNetInt(true)), -2);
  // A count of 0 or no destination reads nothing.
  link.client.ReadFixed(nullptr, 4);
  link.client.ReadFixed(&host, 0);
  EXPECT_EQ(link.client.PendingCount(), 0);
}

TEST(ReadToStreamBuffer, RecvBufferSizeCapsEveryReceive) {
  const std::string data = PatternBytes(10000);
  for (const StreamKind kind : kKinds) {
    SCOPED_TRACE(NameOf(kind));
    LoopbackLink link;
    RecordingIntercept intercept;
    RecordReceives(link.client, intercept);
    link.client.SetRecvBufferSize(1024);
    auto stream = MakeStream(kind);
    link.peer.Send(data);
    link.peer.Close();
    link.client.ReadToStream(*stream, -1, true);
    EXPECT_TRUE(Contents(*stream) == data);
    // 10000 bytes at no more than 1024 each need at least 10 receives.
    ASSERT_GE(intercept.ReceiveSizes.size(), 10u);
    // A read until the close has no count to stop at, so even the last receives ask for the full
    // buffer size, unlike those of an exact read.
    for (const int32_t asked : intercept.ReceiveSizes) EXPECT_EQ(asked, 1024);
  }
}

TEST(ReadToStreamNotOpen, WritesOnlyWhatIsBuffered) {
  for (const StreamKind kind : kKinds) {
    SCOPED_TRACE(NameOf(kind));
    {
      SCOPED_TRACE("never opened");
      TIdTCPClient client;
      WorkLog log(client);
      auto stream = MakeStream(kind, "keep", 4);
      client.ReadToStream(*stream, -1, true);
      EXPECT_EQ(Contents(*stream), "keep");
      // Reading from a connection that was not opened raises nothing: with no bytes buffered and
      // no receive to make, the work begins and ends at once.
      EXPECT_EQ(log.Events, (Lines{"begin 0", "end"}));
    }
    {
      SCOPED_TRACE("closed here with bytes buffered");
      LoopbackLink link;
      link.peer.Send("150 go\r\nrest");
      ASSERT_TRUE(WaitForPending(link.client, 12));
      EXPECT_EQ(link.client.ReadLine(), "150 go");
      // Closing on this side keeps the bytes already buffered, so "rest" can still be read
      // afterwards.
      link.client.CloseConnection();
      WorkLog log(link.client);
      auto stream = MakeStream(kind);
      link.client.ReadToStream(*stream, -1, true);
      EXPECT_EQ(Contents(*stream), "rest");
      EXPECT_EQ(log.Events, (Lines{"begin 0", "end"}));
      EXPECT_EQ(link.client.PendingCount(), 0);
    }
  }
}

TEST(ReadToStreamResize, KeepsThePosition) {
  struct Case {
    const char* name;
    int64_t position;
    int64_t newSize;
    int64_t size;
    int64_t positionAfter;
  };
  // Each case starts from the same ten bytes. Growing to 20 from position 4 changes only the size,
  // while shrinking to 5 from position 8 leaves the position 3 past the end.
  const Case cases[] = {
      {"grow", 4, 20, 20, 4},
      // The position is put back even past the new end.
      {"shrink past the position", 8, 5, 5, 8},
      {"shrink before the position", 3, 6, 6, 3},
  };
  for (const StreamKind kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << NameOf(kind) << ", " << c.name);
      auto stream = MakeStream(kind, "0123456789", c.position);
      TIdTCPConnection::ResizeKeepingPosition(*stream, c.newSize);
      EXPECT_EQ(stream->Size(), c.size);
      EXPECT_EQ(stream->Position(), c.positionAfter);
    }
  }
}

}  // namespace
}  // namespace varnel
