// The bounds a connection sets against a slow, silent or flooding peer: the deadline of a whole
// reply, the byte cap of a reply, the silence bound of a read without a time limit of its own, and
// the connect bound.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/ExceptionCheck.h"
#include "support/LeakCheckedTest.h"
#include "support/LoopbackPeer.h"
#include "support/TestLabels.h"
#include "support/UnansweredAddress.h"
#include "varnel/connection/IdTCPConnection.h"
#include "varnel/net/IdTCPClient.h"
#include "varnel/runtime/StringStream.h"

namespace varnel {
namespace {

using test::LoopbackLink;
using test::LoopbackPeer;
using test::Raised;
using Clock = std::chrono::steady_clock;

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Every test leaves the process with the descriptors it found.
using IdTCPConnectionBounds = test::LeakCheckedTest;

// Waits out its bound.
VARNEL_TEST_LABELS("IdTCPConnectionBounds.ReplyDeadlineCoversTheWholeReply", "slow");

TEST_F(IdTCPConnectionBounds, ReplyDeadlineCoversTheWholeReply) {
  // Each peer sends something well within the bound every 100 ms, and would go on for 5 s: only a
  // bound on the whole reply ends the read near 500 ms.
  struct Case {
    const char* name;
    std::string first;
    std::string trickled;
  };
  const Case cases[] = {
      {"lines of a multi-line reply", "220-first\r\n", "220-more\r\n"},
      {"blank lines before the reply", "", "\r\n"},
      {"bytes of one line", "220 a", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackLink link;
    link.client.SetReplyTimeout(500);
    std::string bytes = c.first;
    for (int i = 0; i < 50; ++i) bytes += c.trickled;
    const size_t piece = c.trickled.size();
    link.peer.Background([bytes, piece](LoopbackPeer& p) { p.SendPieces(bytes, piece, 100000); });

    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Raised([&] { link.client.ReadReply(); }), "EIdReadTimeout: Read timed out.");
    const int64_t elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 450);
    EXPECT_LT(elapsed, 2500) << "the bound was restarted by the trickle";
    EXPECT_TRUE(link.client.IsConnected());
  }
}

TEST_F(IdTCPConnectionBounds, ReplyByteCapCountsEveryByteOfTheReply) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string outcome;
  };
  std::string lines = "220-start\r\n";
  for (int i = 0; i < 100; ++i) lines += "220-" + std::string(56, 'x') + "\r\n";
  lines += "220 end\r\n";
  const std::string tooLarge = "EIdReplyTooLarge: Reply too large: more than 4096 bytes.";
  const Case cases[] = {
      {"lines past the cap", lines, tooLarge},
      {"blank lines past the cap", std::string(6000, '\n') + "220 ok\r\n", tooLarge},
      {"one line past the cap, under the line cap", "220 " + std::string(5000, 'y') + "\r\n",
       tooLarge},
      {"a reply of exactly the cap", "220-" + std::string(4083, 'z') + "\r\n220 e\r\n", "220"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackLink link;
    EXPECT_EQ(link.client.MaxReplyBytes(), 1 << 20);
    link.client.SetMaxReplyBytes(4096);
    link.peer.Background([bytes = c.bytes](LoopbackPeer& p) { p.Send(bytes); });
    const std::string outcome = Raised([&] {
      if (link.client.ReadReply() != 220) ADD_FAILURE() << "code " << link.client.ReplyCode();
    });
    EXPECT_EQ(outcome == "nothing" ? "220" : outcome, c.outcome);
    // Buffering stops near the cap instead of taking in the whole flood.
    EXPECT_LE(link.client.PendingCount(), 4096 + link.client.RecvBufferSize());
  }
}

TEST_F(IdTCPConnectionBounds, ManyShortLinesFromOneReceiveComeOutInOrder) {
  // Lines are taken off the front of the buffer without moving what follows; what is left must
  // still be exactly the rest of the stream, for lines and for the bytes read after them.
  LoopbackLink link;
  std::string bytes;
  for (int i = 0; i < 20000; ++i) bytes += std::to_string(i) + "\r\n";
  bytes += "tail";
  link.peer.Background([bytes](LoopbackPeer& p) {
    p.SendPieces(bytes, 50000, 1000);
    p.Close();
  });
  for (int i = 0; i < 20000; ++i) {
    const std::string line = link.client.ReadLine();
    if (line != std::to_string(i)) {
      ADD_FAILURE() << "line " << i << " read as " << line;
      break;
    }
  }
  TStringStream rest;
  link.client.ReadToStream(rest, -1, true);
  EXPECT_EQ(rest.DataString(), "tail");
}

// Waits out its bound.
VARNEL_TEST_LABELS("IdTCPConnectionBounds.ReadTimeoutBoundsEachSilentStretch", "slow");

TEST_F(IdTCPConnectionBounds, ReadTimeoutBoundsEachSilentStretch) {
  {
    SCOPED_TRACE("bytes, then silence");
    LoopbackLink link;
    EXPECT_EQ(link.client.ReadTimeout(), kNoTimeout);
    link.client.SetReadTimeout(300);
    link.peer.Send("abc");
    TStringStream received;
    EXPECT_EQ(Raised([&] { link.client.ReadToStream(received, -1, true); }),
              "EIdReadTimeout: Read timed out.");
    EXPECT_EQ(received.DataString(), "abc");
  }
  {
    SCOPED_TRACE("a byte every 100 ms for 1.5 s, then the close");
    LoopbackLink link;
    link.client.SetReadTimeout(300);
    link.peer.Background([](LoopbackPeer& p) {
      p.SendPieces(std::string(15, 'x'), 1, 100000);
      p.Close();
    });
    TStringStream received;
    EXPECT_EQ(Raised([&] { link.client.ReadToStream(received, -1, true); }), "nothing");
    EXPECT_EQ(received.DataString(), std::string(15, 'x'));
  }
  {
    SCOPED_TRACE("bytes, then silence, to a reader that lingers before it sleeps");
    LoopbackLink link;
    link.client.SetReadTimeout(300);
    link.client.SetReceiveLinger(2000);
    link.peer.Send("abc");
    TStringStream received;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Raised([&] { link.client.ReadToStream(received, -1, true); }),
              "EIdReadTimeout: Read timed out.");
    EXPECT_EQ(received.DataString(), "abc");
    // The bound still ends the wait: looking does not replace it.
    EXPECT_LT(MillisecondsSince(start), 3000);
  }
}

// Waits out its bound.
VARNEL_TEST_LABELS("IdTCPConnectionBounds.ConnectTimeoutEndsAConnectThatIsNeverAnswered", "slow");

TEST_F(IdTCPConnectionBounds, ConnectTimeoutEndsAConnectThatIsNeverAnswered) {
  const test::UnansweredAddress nobody(0);
  TIdTCPClient client;
  EXPECT_EQ(client.ConnectTimeout(), kNoTimeout);
  client.SetHost(nobody.Address());
  client.SetPort(nobody.Port());
  client.SetConnectTimeout(300);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Raised([&] { client.OpenConnection(); }),
            "EIdSocketError(10060): Socket Error # 10060\r\nConnection timed out.");
  EXPECT_LT(MillisecondsSince(start), 3000);
  EXPECT_FALSE(client.IsConnected());
}

}  // namespace
}  // namespace varnel
