#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/ExceptionCheck.h"
#include "support/LoopbackPeer.h"
#include "support/TestBytes.h"
#include "support/TestSystem.h"
#include "varnel/connection/IdTCPConnection.h"
#include "varnel/net/IdStack.h"
#include "varnel/net/IdTCPClient.h"
#include "varnel/runtime/MemoryStream.h"

namespace varnel {
namespace {

using test::LoopbackLink;
using test::LoopbackPeer;
using test::PatternBytes;
using test::Raised;
using test::RecordingIntercept;
using Lines = std::vector<std::string>;

void Fill(TMemoryStream& stream, const std::string& bytes, int64_t position) {
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(position);
}

// Work events of one mode, in order.
struct WorkLog {
  WorkLog(TIdTCPConnection& connection, TWorkMode only) {
    connection.SetOnWorkBegin([this, only](TIdComponent&, TWorkMode mode, int32_t max) {
      if (mode == only) Events.push_back("begin " + std::to_string(max));
    });
    connection.SetOnWork([this, only](TIdComponent&, TWorkMode mode, int32_t count) {
      if (mode != only) return;
      Events.push_back("work " + std::to_string(count));
      Totals.push_back(count);
    });
    connection.SetOnWorkEnd([this, only](TIdComponent&, TWorkMode mode) {
      if (mode == only) Events.push_back("end");
    });
  }
  Lines Events;
  std::vector<int32_t> Totals;
};

// A file of the test's own, removed afterwards.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    Path_ = testing::TempDir() + "varnel-bulk-" + std::to_string(test::ProcessId()) + "-" +
            std::to_string(Counter_++);
    std::ofstream out(Path_, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::remove(Path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& Path() const { return Path_; }

 private:
  static inline int Counter_ = 0;
  std::string Path_;
};

// A stream that claims more bytes than it can give.
class ShortStream : public TStream {
 public:
  int64_t Size() const override { return 10; }
  void SetSize(int64_t) override {}
  int64_t Position() const override { return Position_; }
  void SetPosition(int64_t position) override { Position_ = position; }
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::min<int64_t>(count, 4 - Position_);
    if (n <= 0) return 0;
    std::memcpy(buffer, "abcd" + Position_, static_cast<size_t>(n));
    Position_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }

 private:
  int64_t Position_ = 0;
};

TEST(BulkSendWriteFromStream, ChunksOfSendBufferSizeWithRunningTotals) {
  // What the peer's background work touches is declared before the link, which ends it.
  std::string received;
  LoopbackLink link;
  WorkLog log(link.client, TWorkMode::wkWriting);
  const int32_t total = 2 * 32768 + 100;
  const std::string data = PatternBytes(total);
  TMemoryStream stream;
  Fill(stream, data, 1000);
  link.peer.Background([&received](LoopbackPeer& p) { received = p.Receive(2 * 32768 + 100); });
  link.client.WriteFromStream(stream, true, false);
  EXPECT_EQ(link.peer.Errors(), "");
  EXPECT_TRUE(received == data);
  EXPECT_EQ(stream.Position(), total);

  ASSERT_GE(log.Events.size(), 5u);
  EXPECT_EQ(log.Events.front(), "begin 65636");
  EXPECT_EQ(log.Events.back(), "end");
  // Each chunk's end is a total of its own; with sends that take their chunk whole there is
  // nothing between them.
  std::vector<int32_t> boundaries;
  for (const int32_t t : log.Totals) {
    if (t == 32768 || t == 65536 || t == total) boundaries.push_back(t);
  }
  EXPECT_EQ(boundaries, (std::vector<int32_t>{32768, 65536, total}));
  EXPECT_EQ(log.Totals.back(), total);
  for (size_t i = 1; i < log.Totals.size(); ++i) EXPECT_LT(log.Totals[i - 1], log.Totals[i]);
}

TEST(BulkSendWriteFromStream, WhatGoesOnTheWire) {
  struct Case {
    const char* name;
    std::string content;
    int64_t position;
    bool fromStart;
    bool sendLength;
    std::string wire;
  };
  const Case cases[] = {
      {"length prefix", "abc", 0, false, true,
       std::string("\0\0\0\x03"
                   "abc",
                   7)},
      {"from the start", "abc", 3, true, true,
       std::string("\0\0\0\x03"
                   "abc",
                   7)},
      {"from the position", "abcdef", 2, false, true,
       std::string("\0\0\0\x04"
                   "cdef",
                   8)},
      {"no prefix", "abcdef", 2, false, false, "cdef"},
      {"empty stream, prefix only", "", 0, true, true, std::string(4, '\0')},
      {"at the end, nothing", "abc", 3, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackLink link;
    TMemoryStream stream;
    Fill(stream, c.content, c.position);
    link.client.WriteFromStream(stream, c.fromStart, c.sendLength);
    EXPECT_EQ(stream.Position(), stream.Size());
    link.client.CloseConnection();
    EXPECT_EQ(link.peer.ReceiveUntilClosed(), c.wire);
  }
}

TEST(BulkSendWriteFromStream, StreamGivingOutEarlyRaisesNoDataToRead) {
  LoopbackLink link;
  WorkLog log(link.client, TWorkMode::wkWriting);
  link.client.SetSendBufferSize(2);
  ShortStream stream;
  EXPECT_EQ(Raised([&] { link.client.WriteFromStream(stream, true, false); }),
            "EIdNoDataToRead: No data to read.");
  EXPECT_EQ(log.Events, (Lines{"begin 10", "work 2", "work 4", "end"}));
  // What was sent stays sent.
  link.client.CloseConnection();
  EXPECT_EQ(link.peer.ReceiveUntilClosed(), "abcd");
}

TEST(BulkSendWriteNetInt, ByteOrder) {
  LoopbackLink link;
  link.client.WriteNetInt(0x01020304u, true);
  link.client.WriteNetInt(0x01020304u, false);
  link.client.WriteNetInt(0xFFFFFFFEu, true);
  std::string host(4, '\0');
  const uint32_t value = 0x01020304u;
  std::memcpy(host.data(), &value, 4);
  EXPECT_EQ(link.peer.Receive(12), "\x01\x02\x03\x04" + host + "\xFF\xFF\xFF\xFE");
}

TEST(BulkSendWriteFileContents, BothWaysDeliverTheWholeFile) {
  struct Case {
    const char* name;
    size_t size;
    bool allowSystemTransfer;
    bool intercept;
    bool streamPath;  // seen by the work events that only the stream path reports
  };
  const Case cases[] = {
      {"system transfer", 300000, true, false, false},
      {"stream", 300000, false, false, true},
      {"intercept on: stream", 300000, true, true, true},
      {"empty file, system transfer", 0, true, false, false},
      {"empty file, stream", 0, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = PatternBytes(c.size);
    TempFile file(data);
    std::string received;
    LoopbackLink link;
    WorkLog log(link.client, TWorkMode::wkWriting);
    RecordingIntercept intercept;
    if (c.intercept) {
      link.client.SetIntercept(&intercept);
      link.client.SetInterceptEnabled(true);
    }
    link.peer.Background([&received](LoopbackPeer& p) { received = p.ReceiveUntilClosed(); });
    EXPECT_EQ(link.client.WriteFileContents(file.Path(), c.allowSystemTransfer),
              static_cast<int32_t>(c.size));
    link.client.CloseConnection();
    EXPECT_EQ(link.peer.Errors(), "");
    EXPECT_EQ(received.size(), c.size);
    EXPECT_TRUE(received == data);
    EXPECT_EQ(!log.Events.empty(), c.streamPath);
    if (c.streamPath) {
      EXPECT_EQ(log.Events.front(), "begin " + std::to_string(c.size));
    }
    if (c.intercept) {
      std::string seen;
      for (const std::string& chunk : intercept.SentChunks) seen += chunk;
      EXPECT_TRUE(seen == data);
    }
  }
}

TEST(BulkSendWriteFileContents, FileThatCannotBeOpenedRaisesAndSendsNothing) {
  const std::string missing = testing::TempDir() + "varnel-no-such-file";
  struct Case {
    const char* name;
    std::string path;
    bool allowSystemTransfer;
    std::string outcome;
  };
  const Case cases[] = {
      {"missing, system transfer", missing, true,
       "EFOpenError: Cannot open file \"" + missing + "\". No such file or directory"},
      {"missing, stream", missing, false,
       "EFOpenError: Cannot open file \"" + missing + "\". No such file or directory"},
      {"a directory", "/", true, "EFOpenError: Cannot open file \"/\". Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackLink link;
    EXPECT_EQ(Raised([&] { link.client.WriteFileContents(c.path, c.allowSystemTransfer); }),
              c.outcome);
    EXPECT_TRUE(link.client.IsConnected());
    link.client.CloseConnection();
    EXPECT_EQ(link.peer.ReceiveUntilClosed(), "");
  }
}

// Sends with `send` to a peer that has reset the connection, after a read has taken the reset:
// through the connection, which then closes the socket (OnDisconnected once), so that the send
// raises EIdConnClosedGracefully without reaching the system; or, with `rawRead`, through the
// socket alone, so that the send reaches the system on a connection it knows is gone and raises
// EIdSocketError 10058, closing the socket here. Gives 0 for that outcome, another number for any
// other, which it tells on standard error. Where a receive cannot tell the reset from an orderly
// close (test::ReceiveReportsAReset), the raw read sees a close, and the send then meets the reset
// itself: it closes the socket and raises nothing, as after the peer's orderly close.
int SendToResetPeer(void (*send)(TIdTCPConnection& connection, const std::string& path),
                    bool rawRead) {
  // The start-up of the test program ignores SIGPIPE; here it must be able to end the child.
  test::DefaultBrokenPipeAction();
  const TempFile file(PatternBytes(1000));
  LoopbackLink link;
  int disconnects = 0;
  link.client.SetOnDisconnected([&disconnects](TComponent&) { ++disconnects; });
  link.peer.Reset();
  const std::string reset =
      "EIdSocketError(10054): Socket Error # 10054\r\nConnection reset by peer.";
  const std::string closed = "EIdConnClosedGracefully: Connection Closed Gracefully.";
  const std::string shutDown =
      "EIdSocketError(10058): Socket Error # 10058\r\n"
      "Cannot send or receive after socket is closed.";
  std::string read;
  std::string expected;
  if (rawRead) {
    char byte = 0;
    const long got = link.client.SocketHandle().Recv(&byte, 1);
    read = got == 0 ? closed : got < 0 && TIdStack::LastError() == 10054 ? reset : "other";
    expected = read == reset ? shutDown : "nothing";
  } else {
    read = Raised([&] { link.client.ReadLine(); });
    expected = closed;
  }
  const std::string sent = test::IsOneOf(read, test::ResetOutcomes(reset, closed))
                               ? Raised([&] { send(link.client, file.Path()); })
                               : "not tried";
  int outcome = 0;
  if (sent == "not tried") {
    outcome = 1;
  } else if (sent != expected) {
    outcome = 3;
  } else if (link.client.SocketHandle().HandleAllocated()) {
    outcome = 4;
  } else if (disconnects != 1) {
    outcome = 5;
  }
  if (outcome != 0) {
    std::fprintf(stderr, "read: %s\nsend: %s\nsocket %s, %d disconnects\n", read.c_str(),
                 sent.c_str(), link.client.SocketHandle().HandleAllocated() ? "open" : "closed",
                 disconnects);
  }
  return outcome;
}

// Each case runs in a child process: a send that raises SIGPIPE would end the whole test program.
// The library sends without SIGPIPE, so that a program that keeps its default action lives on.
TEST(BulkSendDeathTest, SendingToAResetPeerRaisesAndClosesWithoutASignal) {
  struct Case {
    const char* name;
    void (*send)(TIdTCPConnection& connection, const std::string& path);
  };
  const Case cases[] = {
      {"WriteLine",
       [](TIdTCPConnection& connection, const std::string&) { connection.WriteLine("quit"); }},
      {"WriteFileContents, stream",
       [](TIdTCPConnection& connection, const std::string& path) {
         connection.WriteFileContents(path, false);
       }},
      {"WriteFileContents, system transfer",
       [](TIdTCPConnection& connection, const std::string& path) {
         connection.WriteFileContents(path, true);
       }},
  };
  for (const Case& c : cases) {
    for (const bool rawRead : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (rawRead ? ", reset read by the socket alone" : ""));
      EXPECT_EXIT(std::_Exit(SendToResetPeer(c.send, rawRead)), testing::ExitedWithCode(0), "");
    }
  }
}

TEST(BulkSendErrors, WritingOnAConnectionNeverOpenedRaisesClosedGracefully) {
  const TempFile file("x");
  for (const bool allowSystemTransfer : {true, false}) {
    SCOPED_TRACE(allowSystemTransfer ? "system transfer" : "stream");
    TIdTCPClient client;
    EXPECT_EQ(Raised([&] { client.WriteFileContents(file.Path(), allowSystemTransfer); }),
              "EIdConnClosedGracefully: Connection Closed Gracefully.");
  }
}

TEST(BulkSendReadAllText, EverythingUntilThePeerCloses) {
  LoopbackLink link;
  WorkLog log(link.client, TWorkMode::wkReading);
  const std::string data = PatternBytes(50000);
  link.peer.Background([data](LoopbackPeer& p) {
    p.SendPieces(data, 4096, 500);
    p.Close();
  });
  EXPECT_TRUE(link.client.ReadAllText() == data);
  EXPECT_EQ(link.peer.Errors(), "");
  EXPECT_FALSE(link.client.IsConnected());
  EXPECT_EQ(log.Events.front(), "begin 0");
  EXPECT_EQ(log.Events.back(), "end");
  EXPECT_EQ(log.Totals.back(), 50000);
}

TEST(BulkSendReadAllText, IncludesBytesBufferedBeforeTheCloseWasKnown) {
  LoopbackLink link;
  link.peer.Send("150 go\r\nrest");
  link.peer.Close();
  EXPECT_EQ(link.client.ReadLine(), "150 go");
  // The line after it never ends: the read sees the close and leaves "rest" buffered.
  EXPECT_EQ(link.client.ReadLine(), "");
  ASSERT_FALSE(link.client.IsConnected());
  EXPECT_EQ(link.client.ReadAllText(), "rest");
  EXPECT_EQ(link.client.PendingCount(), 0);
}

TEST(BulkSendReadCurrentText, WaitsForInputAndGivesWhatIsBuffered) {
  {
    SCOPED_TRACE("never opened");
    TIdTCPClient client;
    EXPECT_EQ(client.ReadCurrentText(), "");
  }
  LoopbackLink link;
  link.peer.Send("abc");
  EXPECT_EQ(link.client.ReadCurrentText(), "abc");
  link.peer.Close();
  EXPECT_EQ(link.client.ReadCurrentText(), "");
  EXPECT_FALSE(link.client.IsConnected());
  EXPECT_EQ(link.client.ReadCurrentText(), "");
}

}  // namespace
}  // namespace varnel
