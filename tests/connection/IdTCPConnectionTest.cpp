/*
 * Exercises a connection against a peer on the loopback interface: how replies and lines are cut
 * out of the received bytes, the caps and time limits on them, what a close or a reset leaves
 * behind, and how work events nest. A typical test builds a LoopbackLink, has the peer send bytes
 * at once or in the background, and compares what the client returns, keeps buffered and raises.
 * Raised turns an exception into text and gives "nothing" when there was none, while EventLog
 * turns callbacks into ordered text. Tables of cases carry a name for SCOPED_TRACE, so that a
 * failure tells its row.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/ExceptionCheck.h"
#include "support/LoopbackAddress.h"
#include "support/LoopbackPeer.h"
#include "support/TestSystem.h"
#include "varnel/connection/IdException.h"
#include "varnel/connection/IdTCPConnection.h"
#include "varnel/net/IdTCPClient.h"
#include "varnel/runtime/Exception.h"
#include "varnel/runtime/MemoryStream.h"
#include "varnel/runtime/StringStream.h"

namespace varnel {
namespace {

using test::LoopbackLink;
using test::LoopbackPeer;
using test::Raised;
using test::RecordingIntercept;
using test::RecordReceives;
using test::WaitForPending;
using Lines = std::vector<std::string>;

// Copies the reply lines into a plain vector, so that one EXPECT_EQ checks their number, order and
// text together.
Lines ReplyLinesOf(const TIdTCPConnection& connection) {
  return Lines(connection.ReplyLines().begin(), connection.ReplyLines().end());
}

// Records statuses, work events and OnDisconnected of a connection, in order.
struct EventLog {
  // The handlers hold this object's address, so a log must stay where it was built for as long as
  // its connection can fire. Tests declare it after the link, so it is destroyed first; that works
  // because destroying an open connection fires neither a status nor OnDisconnected, which a test
  // below checks.
  explicit EventLog(TIdTCPConnection& connection) {
    connection.SetOnStatus([this](TIdComponent&, TIdStatus status, const std::string& text) {
      // Statuses and work modes are logged as their enum values, so the expected texts depend on
      // the enumerators' order: 3 and 4 are the two statuses of a close, 5 is stText, mode 0 is
      // wkReading and mode 1 is wkWriting.
      Events.push_back(std::to_string(static_cast<int>(status)) + " " + text);
    });
    connection.SetOnDisconnected([this](TComponent&) { Events.push_back("OnDisconnected"); });
    connection.SetOnWorkBegin([this](TIdComponent&, TWorkMode mode, int32_t max) {
      Events.push_back("begin " + std::to_string(static_cast<int>(mode)) + " " +
                       std::to_string(max));
    });
    connection.SetOnWork([this](TIdComponent&, TWorkMode mode, int32_t count) {
      Events.push_back("work " + std::to_string(static_cast<int>(mode)) + " " +
                       std::to_string(count));
    });
    connection.SetOnWorkEnd([this](TIdComponent&, TWorkMode mode) {
      Events.push_back("end " + std::to_string(static_cast<int>(mode)));
    });
  }
  Lines Events;
};

// Written as Raised words an exception: the class name, the code in parentheses for classes that
// carry one, as in EIdSocketError(10054), then the message.
const std::string kClosed = "EIdConnClosedGracefully: Connection Closed Gracefully.";

// The closed state after the peer's close: reads that need the socket and every write raise
// EIdConnClosedGracefully, and nothing fires any more.
void ExpectClosedQuietly(TIdTCPConnection& connection, const EventLog& log) {
  const Lines before = log.Events;
  EXPECT_FALSE(connection.IsConnected());
  // Both closing calls are made on a connection that is closed already: repeating them must be
  // harmless and must not log a second status or OnDisconnected.
  connection.DropSocket();
  connection.CloseConnection();
  EXPECT_FALSE(connection.IsConnected());
  // This holds with bytes still buffered, provided that they contain no line end: a buffered
  // "partial" raises, while a complete buffered line would be given out. Callers must leave the
  // buffer in such a state.
  EXPECT_EQ(Raised([&] { connection.ReadLine(); }), kClosed);
  EXPECT_EQ(Raised([&] { connection.WriteLine("x"); }), kClosed);
  EXPECT_EQ(log.Events, before);
}

TEST(IdTCPConnectionReply, GrammarTable) {
  struct Case {
    const char* name;
    std::string bytes;
    Lines lines;
    int16_t code;
  };
  // The rows fix these rules. Lines are trimmed and blank ones skipped. A dash as fourth character
  // opens a multi-line reply, which ends at a line with the same first three characters and a
  // blank, or at a line shorter than four characters. The code comes from the closing line:
  // "150-x" closed by "ok" gives 0, not 150. Three leading digits make the code, +OK counts as 1,
  // and text that is no number as 0. The NUL row passes explicit lengths, because a string built
  // from a bare literal would stop at the NUL.
  const Case cases[] = {
      {"one line", "220 Service ready\r\n", {"220 Service ready"}, 220},
      {"multi-line, closing line trimmed",
       "220-Welcome\r\n220-second\r\n  220 done  \r\n",
       {"220-Welcome", "220-second", "220 done"},
       220},
      {"another code inside does not end it",
       "150-x\r\n226 y\r\n150-again\r\n150 z\r\n",
       {"150-x", "226 y", "150-again", "150 z"},
       150},
      {"a continuation shorter than 4 ends it", "150-x\r\nok\r\n", {"150-x", "ok"}, 0},
      {"closing line of code and blank, trimmed to 3", "226-a\r\n226 \r\n", {"226-a", "226"}, 226},
      {"closing prefix compared without case", "abc-x\r\nABC y\r\n", {"abc-x", "ABC y"}, 0},
      {"exactly three characters", "220\r\n", {"220"}, 220},
      {"220- opens a multi-line reply", "220-\r\n220 end\r\n", {"220-", "220 end"}, 220},
      {"fourth character not a dash", "2201 text\r\n", {"2201 text"}, 220},
      {"+ok in any case", "+ok hi\r\n", {"+ok hi"}, 1},
      {"+OK alone", "+OK\r\n", {"+OK"}, 1},
      {"-Err in any case", "-Err no\r\n", {"-Err no"}, 0},
      {"not a number", "ABC def\r\n", {"ABC def"}, 0},
      {"two digits then a letter", "22x y\r\n", {"22x y"}, 0},
      {"short line", "5\r\n", {"5"}, 5},
      {"blank lines before and inside skipped",
       "\r\n   \r\n\t\r\n220-a\r\n\r\n  \r\n220 b\r\n",
       {"220-a", "220 b"},
       220},
      {"LF alone", "220 a\n", {"220 a"}, 220},
      {"CR CR LF", "220 a\r\r\n", {"220 a"}, 220},
      {"a bare CR does not end a line", "220 a\rmore\r\n", {"220 a\rmore"}, 220},
      {"leading and trailing blanks trimmed", "   331 need pass   \r\n", {"331 need pass"}, 331},
      {"NUL inside a line", std::string("200 a\0b\r\n", 9), {std::string("200 a\0b", 7)}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackLink link;
    // A line after the reply shows that the reply took no more than its own lines.
    link.peer.Send(c.bytes + "NEXT\r\n");
    EXPECT_EQ(link.client.ReadReply(), c.code);
    EXPECT_EQ(link.client.ReplyCode(), c.code);
    EXPECT_EQ(ReplyLinesOf(link.client), c.lines);
    EXPECT_EQ(link.client.LastReplyLine(), c.lines.back());
    EXPECT_EQ(link.client.ReadLine(), "NEXT");
  }
}

TEST(IdTCPConnectionReply, AllowedCodesAreChecked) {
  struct Case {
    std::string reply;
    TIdReplyCodes allowed;
    // The refusal names the code read and the reply.
    std::string outcome;
  };
  // An empty list and {0} differ: the empty list accepts any code, while {0} accepts just the
  // replies that read as 0. So "ABC def" passes both, but "+OK fine", which reads as 1, is refused
  // by {0}.
  const Case cases[] = {
      {"220 Service ready", {220}, "nothing"},
      {"220 Service ready", {230, 331}, "EIdProtocolReplyError(220): 220 Service ready"},
      {"220 Service ready", {}, "nothing"},
      {"ABC def", {}, "nothing"},  // an empty list allows code 0 too
      {"ABC def", {0}, "nothing"},
      {"+OK fine", {1}, "nothing"},
      {"+OK fine", {0}, "EIdProtocolReplyError(1): +OK fine"},
      {"550 No such file", {150, 125}, "EIdProtocolReplyError(550): 550 No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    LoopbackLink link;
    link.peer.Send(c.reply + "\r\n");
    EXPECT_EQ(Raised([&] { link.client.ReadReply(c.allowed); }), c.outcome);
    // A refused reply is kept, and the connection is not closed by it.
    EXPECT_EQ(link.client.LastReplyLine(), c.reply);
    EXPECT_TRUE(link.client.IsConnected());
  }
}

TEST(IdTCPConnectionReply, CheckReplyCodeComparesSixteenBitCodes) {
  // The code to check is passed in, so a connection that was never opened will do. A code found in
  // the list is handed back, as 226 is from {225, 226, 250}.
  TIdTCPConnection connection;
  EXPECT_EQ(connection.CheckReplyCode(0, {}), 0);
  EXPECT_EQ(connection.CheckReplyCode(-1, {-1}), -1);
  EXPECT_EQ(connection.CheckReplyCode(226, {225, 226, 250}), 226);
  // The error names the last reply: none has been read here.
  EXPECT_EQ(Raised([&] { connection.CheckReplyCode(500, {200}); }), "EIdProtocolReplyError(0): ");
}

TEST(IdTCPConnectionReply, RaiseReplyErrorAsUsesTheLastLine) {
  LoopbackLink link;
  link.peer.Send("421-Busy\r\n421 Try later\r\n");
  link.client.ReadReply();
  // The exception class is passed as a function that throws when given the message. It receives
  // the closing line, "421 Try later", and not the opening "421-Busy"; the 421 in parentheses
  // belongs to EIdProtocolReplyError and so is absent from the EConvertError text.
  const TIdExceptionClass raiseConvertError = [](const std::string& message) {
    throw EConvertError(message);
  };
  EXPECT_EQ(Raised([&] { link.client.RaiseReplyErrorAs(raiseConvertError); }),
            "EConvertError: 421 Try later");
  EXPECT_EQ(Raised([&] { link.client.RaiseReplyError(); }),
            "EIdProtocolReplyError(421): 421 Try later");
}

TEST(IdTCPConnectionReply, ReplyDribbledOneBytePerSend) {
  LoopbackLink link;
  const std::string reply = "230-Welcome\r\n\r\n230-  more  \r\n  230 Logged in\r\n";
  // One byte goes out per send, with 200 microseconds between sends, so the reader meets line ends
  // and code prefixes cut at every point. The lambda copies the text because reply is declared
  // after link and is destroyed before it, while the link is what ends the background work.
  link.peer.Background([reply](LoopbackPeer& p) { p.SendPieces(reply, 1, 200); });
  EXPECT_EQ(link.client.ReadReply({230}), 230);
  EXPECT_EQ(ReplyLinesOf(link.client), (Lines{"230-Welcome", "230-  more", "230 Logged in"}));
  EXPECT_EQ(link.peer.Errors(), "");
}

TEST(IdTCPConnectionLine, TerminatorsTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string terminator;
    std::string line;
    std::string left;  // still buffered afterwards
  };
  // An empty terminator means LF with one optional CR before it: "abc\r\r\n" gives "abc\r", where
  // ReadReply would have trimmed both. An explicit terminator is matched byte for byte, so "\n"
  // leaves the CR in the line and "\r\n" passes over a bare LF. What follows the terminator must
  // stay buffered, even a single NUL.
  const Case cases[] = {
      {"default, CR LF", "abc\r\nrest", "", "abc", "rest"},
      {"default, LF", "abc\nrest", "", "abc", "rest"},
      {"default drops one CR only", "abc\r\r\n", "", "abc\r", ""},
      {"a bare CR stays in the line", "a\rb\n", "", "a\rb", ""},
      {"empty line", "\r\nx\r\n", "", "", "x\r\n"},
      {"explicit CR LF", "abc\r\n", "\r\n", "abc", ""},
      {"explicit CR LF ignores a bare LF", "a\nb\r\n", "\r\n", "a\nb", ""},
      {"explicit LF keeps the CR", "abc\r\n", "\n", "abc\r", ""},
      {"explicit multi-byte terminator", "x|y||z", "||", "x|y", "z"},
      {"first occurrence wins", "a;;b;;", ";;", "a", "b;;"},
      {"NUL bytes are data", std::string("a\0b\n\0", 5), "", std::string("a\0b", 3),
       std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackLink link;
    link.peer.Send(c.bytes);
    // All the bytes must have arrived before the read. Otherwise PendingView could lack the tail
    // merely because it was still on its way, and the check of what is left would depend on
    // timing.
    ASSERT_TRUE(WaitForPending(link.client, static_cast<int32_t>(c.bytes.size())));
    EXPECT_EQ(link.client.ReadLine(c.terminator), c.line);
    EXPECT_FALSE(link.client.LineTimedOut());
    EXPECT_EQ(link.client.PendingView(), c.left);
  }
}

TEST(IdTCPConnectionLine, TerminatorsFoundAcrossOneByteReceives) {
  // Each receive brings one byte, so every terminator straddles the end of the earlier search.
  struct Case {
    std::string terminator;
    std::string bytes;
    Lines lines;
  };
  // A search that resumes after a receive has to look again at the last bytes, one fewer than the
  // terminator has. In "xEENDyENENDEND" the first line is "xE", because END starts at the second
  // E; the next is "yEN", whose own EN is a false start; the last is empty, as END follows at
  // once.
  const Case cases[] = {
      {"", "one\r\ntwo\nthree\r\n", {"one", "two", "three"}},
      {"\r\n", "a\rb\r\nc\r\n", {"a\rb", "c"}},
      {"END", "xEENDyENENDEND", {"xE", "yEN", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terminator);
    LoopbackLink link;
    link.peer.Background([&c](LoopbackPeer& p) { p.SendPieces(c.bytes, 1, 300); });
    Lines lines;
    for (size_t i = 0; i < c.lines.size(); ++i) lines.push_back(link.client.ReadLine(c.terminator));
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(link.client.PendingCount(), 0);
    EXPECT_EQ(link.peer.Errors(), "");
  }
}

TEST(IdTCPConnectionLine, TwoLinesFromOneReceive) {
  LoopbackLink link;
  RecordingIntercept intercept;
  RecordReceives(link.client, intercept);
  link.peer.Send("one\r\ntwo\r\npart");
  // The 14 bytes are 5 for "one" and its CR LF, 5 for "two" and 4 for "part". They are all
  // buffered before the receives are counted, so a receive made by either ReadLine would show as a
  // higher count.
  ASSERT_TRUE(WaitForPending(link.client, 14));
  const size_t receives = intercept.ReceiveSizes.size();
  EXPECT_EQ(link.client.ReadLine(), "one");
  EXPECT_EQ(link.client.ReadLine(), "two");
  EXPECT_EQ(intercept.ReceiveSizes.size(), receives);
  EXPECT_EQ(link.client.PendingView(), "part");
}

TEST(IdTCPConnectionLine, TimeoutLeavesThePartialLineBuffered) {
  LoopbackLink link;
  link.peer.Send("22");
  ASSERT_TRUE(WaitForPending(link.client, 2));
  EXPECT_EQ(link.client.ReadLine("", 100), "");
  // An empty result is also what an empty line gives, so LineTimedOut is what tells the two apart.
  // The partial "22" must stay buffered, because the next read joins it with "0 ok" to make "220
  // ok" and clears the flag again.
  EXPECT_TRUE(link.client.LineTimedOut());
  EXPECT_EQ(link.client.PendingView(), "22");
  EXPECT_TRUE(link.client.IsConnected());

  link.peer.Send("0 ok\r\n");
  EXPECT_EQ(link.client.ReadLine("", 5000), "220 ok");
  EXPECT_FALSE(link.client.LineTimedOut());
}

TEST(IdTCPConnectionLine, LineLongerThanTheCapRaises) {
  LoopbackLink link;
  EXPECT_EQ(link.client.MaxLineLength(), 65536);
  const std::string line(1 << 20, 'x');
  link.peer.Background([bytes = line + "\r\n"](LoopbackPeer& p) { p.Send(bytes); });
  EXPECT_EQ(Raised([&] { link.client.ReadLine(); }),
            "EIdLineTooLong: Line too long: no line end within 65536 bytes.");
  // Buffering stopped near the cap instead of taking in the whole line.
  EXPECT_LE(link.client.PendingCount(), 65536 + link.client.RecvBufferSize());
  // The peer's send cannot finish; the client's close ends it.
}

TEST(IdTCPConnectionReply, MultiLineReplyLongerThanTheCapRaises) {
  LoopbackLink link;
  EXPECT_EQ(link.client.MaxReplyLines(), 100000);
  link.client.SetMaxReplyLines(3);
  // Three lines are a reply; a fourth without the closing line is one too many.
  link.peer.Send("220-a\r\n220-b\r\n220 c\r\n211-a\r\nline b\r\nline c\r\nline d\r\n211 e\r\n");
  EXPECT_EQ(link.client.ReadReply(), 220);
  // The cap counts the opening and closing lines as well, so the first reply of three lines
  // passes. The second has read "211-a", "line b" and "line c" when "line d" comes. That it gets
  // so far shows that the first reply's lines no longer count. The inner lines are longer than
  // three characters on purpose, since a shorter one would end the reply.
  EXPECT_EQ(Raised([&] { link.client.ReadReply(); }),
            "EIdReplyTooLong: Reply too long: no closing line within 3 lines.");
  EXPECT_EQ(link.client.ReplyLines().Count(), 3);
}

TEST(IdTCPConnectionLine, CapCountsTheLineWithoutItsTerminator) {
  // With `split`, everything but the last byte is buffered before the read, so that the read
  // first meets the line without the end of its terminator.
  struct Case {
    const char* name;
    int32_t cap;
    std::string bytes;
    std::string terminator;
    bool split;
    bool tooLong;
  };
  // In a split row the buffer may exceed the cap without the line being too long: "12345678\r" is
  // 9 bytes and "12345678EN" is 10, but the extra bytes may be the start of the terminator, so the
  // read has to wait for more. "123456789" has no such excuse and raises. A cap of 0 means no
  // limit.
  const Case cases[] = {
      {"at the cap, LF", 8, "12345678\n", "", false, false},
      {"at the cap, CR LF", 8, "12345678\r\n", "", false, false},
      {"at the cap, CR LF split", 8, "12345678\r\n", "", true, false},
      {"at the cap, explicit CR LF", 8, "12345678\r\n", "\r\n", false, false},
      {"at the cap, explicit CR LF split", 8, "12345678\r\n", "\r\n", true, false},
      {"at the cap, explicit END split", 8, "12345678END", "END", true, false},
      {"one past the cap", 8, "123456789\n", "", false, true},
      {"one past the cap, split", 8, "123456789\n", "", true, true},
      {"one past the cap, explicit CR LF", 8, "123456789\r\n", "\r\n", false, true},
      {"no cap", 0, std::string(200000, 'y') + "\n", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackLink link;
    link.client.SetMaxLineLength(c.cap);
    if (c.split) {
      link.peer.Send(c.bytes.substr(0, c.bytes.size() - 1));
      ASSERT_TRUE(WaitForPending(link.client, static_cast<int32_t>(c.bytes.size() - 1)));
      link.peer.Send(c.bytes.substr(c.bytes.size() - 1));
    } else {
      // Sent in the background because the row without a cap has 200001 bytes, more than a send
      // may finish before the client starts to read. Capturing c by reference is sound here, as
      // the table outlives the link.
      link.peer.Background([&c](LoopbackPeer& p) { p.Send(c.bytes); });
    }
    // For the default terminator the line is cut at the first CR or LF. That is right for these
    // rows because none has a bare CR inside its line; a new row with one would need its expected
    // line given another way.
    const std::string expected = c.bytes.substr(
        0, c.terminator.empty() ? c.bytes.find_first_of("\r\n") : c.bytes.find(c.terminator));
    std::string line;
    const std::string outcome = Raised([&] { line = link.client.ReadLine(c.terminator); });
    if (c.tooLong) {
      EXPECT_EQ(outcome, "EIdLineTooLong: Line too long: no line end within " +
                             std::to_string(c.cap) + " bytes.");
    } else {
      EXPECT_EQ(outcome, "nothing");
      EXPECT_EQ(line, expected);
    }
  }
}

TEST(IdTCPConnectionClose, PeerCloseFiresTheEventsOnceThenRaises) {
  struct Case {
    const char* name;
    bool whileWaiting;
  };
  for (const Case& c :
       {Case{"closed before the read", false}, Case{"closed while waiting", true}}) {
    SCOPED_TRACE(c.name);
    LoopbackLink link;
    EventLog log(link.client);
    if (c.whileWaiting) {
      link.peer.Background([](LoopbackPeer& p) {
        // The pause gives the client time to be waiting inside ReadReply when the close arrives,
        // so that this row takes the other way to the same outcome.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.Close();
      });
    } else {
      link.peer.Close();
    }
    EXPECT_EQ(Raised([&] { link.client.ReadReply(); }), kClosed);
    // Nobody has called CloseConnection yet: the read that learns of the peer's close closes this
    // side itself. The two statuses come first and OnDisconnected last, once, before the exception
    // reaches the caller.
    EXPECT_EQ(log.Events, (Lines{"3 Disconnecting from " + link.peer.Address() + ".",
                                 "4 Not connected.", "OnDisconnected"}));
    ExpectClosedQuietly(link.client, log);
    // The handle has been given back as well, and without a socket PeerIP gives an empty string.
    EXPECT_FALSE(link.client.SocketHandle().HandleAllocated());
    EXPECT_EQ(link.client.SocketHandle().PeerIP(), "");
    EXPECT_EQ(link.peer.Errors(), "");
  }
}

TEST(IdTCPConnectionClose, UnterminatedLineAtTheCloseStaysReadable) {
  LoopbackLink link;
  EventLog log(link.client);
  link.peer.Send("ok\r\n220 partial");
  link.peer.Close();
  EXPECT_EQ(link.client.ReadLine(), "ok");
  // The close becomes known with bytes buffered: no exception yet, the line is not complete.
  EXPECT_EQ(link.client.ReadLine(), "");
  // No time limit was set, so the flag means more than its name says: no complete line was given.
  // Without it the empty result would pass for an empty line.
  EXPECT_TRUE(link.client.LineTimedOut());
  EXPECT_EQ(link.client.PendingView(), "220 partial");
  EXPECT_EQ(log.Events.back(), "OnDisconnected");
  // In the closed state every write raises, buffered bytes notwithstanding; they can still be
  // taken.
  EXPECT_EQ(Raised([&] { link.client.WriteText("x"); }), kClosed);
  EXPECT_EQ(Raised([&] { link.client.ReadLine(); }), kClosed);
  EXPECT_EQ(link.client.TakeText(4), "220 ");
  ExpectClosedQuietly(link.client, log);
  EXPECT_EQ(link.client.PendingView(), "partial");
}

TEST(IdTCPConnectionClose, ReplyCutShortByTheCloseRaisesClosedGracefully) {
  // With or without a reply time limit: the peer closed, the time did not run out.
  for (const int32_t replyTimeout : {kNoTimeout, 5000}) {
    SCOPED_TRACE(testing::Message() << "ReplyTimeout " << replyTimeout);
    LoopbackLink link;
    link.client.SetReplyTimeout(replyTimeout);
    link.peer.Send("220-first\r\n220 cut");
    link.peer.Close();
    // A line read that meets the close with bytes buffered returns an empty line and sets
    // LineTimedOut, as the test above shows. ReadReply must not take that for a timeout, so both
    // limits have to end in the same exception.
    EXPECT_EQ(Raised([&] { link.client.ReadReply(); }), kClosed);
    // "220 cut" would have closed the reply, but without its line end it is not a line and does
    // not join ReplyLines.
    EXPECT_EQ(ReplyLinesOf(link.client), (Lines{"220-first"}));
    EXPECT_FALSE(link.client.IsConnected());
  }
}

TEST(IdTCPConnectionClose, ResetByThePeerRaisesASocketError) {
  LoopbackLink link;
  link.peer.Reset();
  // Where a receive may report the reset as an orderly close (test::ReceiveReportsAReset), the
  // read may end as at a close.
  const std::string outcomes = test::ResetOutcomes(
      "EIdSocketError(10054): Socket Error # 10054\r\nConnection reset by peer.", kClosed);
  int disconnects = 0;
  link.client.SetOnDisconnected([&disconnects](TComponent&) { ++disconnects; });
  const std::string raised = Raised([&] { link.client.ReadLine(); });
  EXPECT_TRUE(test::IsOneOf(raised, outcomes)) << raised << " is not " << outcomes;
  // The reset closed the connection as the peer's close does: nothing more is sent on it.
  EXPECT_FALSE(link.client.SocketHandle().HandleAllocated());
  EXPECT_FALSE(link.client.IsConnected());
  EXPECT_EQ(disconnects, 1);
  // The close is known by now, so the write raises. In the next test the send itself is the first
  // to meet the reset, and it raises nothing.
  EXPECT_EQ(Raised([&] { link.client.WriteLine("Quit"); }), kClosed);
}

TEST(IdTCPConnectionClose, ASendThatMeetsAResetClosesQuietly) {
  // The reset arrives unread, as while the connection's owner is busy elsewhere; the send that
  // meets it loses its bytes as a send after the peer's orderly close would, and closes.
  LoopbackLink link;
  int disconnects = 0;
  link.client.SetOnDisconnected([&disconnects](TComponent&) { ++disconnects; });
  link.peer.Reset();
  // Waits up to 5000 ms for the reset to arrive, without receiving it. A receive would learn of
  // the reset and close the connection first, and the send would then raise instead of meeting the
  // reset itself.
  ASSERT_TRUE(link.client.SocketHandle().Readable(5000));
  EXPECT_EQ(Raised([&] { link.client.WriteLine("Quit"); }), "nothing");
  EXPECT_FALSE(link.client.SocketHandle().HandleAllocated());
  EXPECT_EQ(disconnects, 1);
  // The next read finds the connection closed.
  EXPECT_EQ(Raised([&] { link.client.ReadLine(); }), kClosed);
}

TEST(IdTCPConnectionClose, DestroyingAnOpenConnectionClosesQuietlyWithoutLeaks) {
  // Counted before the peer exists and again after its scope has ended, so that the descriptors of
  // both sides must have been released for the numbers to agree.
  const int descriptors = test::OpenDescriptorCount();
  bool fired = false;
  {
    LoopbackPeer peer;
    {
      // The client has a scope of its own inside the peer's, so that the peer is still there to
      // see the close. The flag lies outside both, because the handlers could run as late as the
      // client's destructor.
      TIdTCPClient client;
      peer.Connect(client);
      client.SetOnStatus([&fired](TIdComponent&, TIdStatus, const std::string&) { fired = true; });
      client.SetOnDisconnected([&fired](TComponent&) { fired = true; });
    }
    EXPECT_EQ(peer.ReceiveUntilClosed(), "");
  }
  EXPECT_FALSE(fired);
  EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
}

TEST(IdTCPConnectionCommand, WhatGoesOnTheWire) {
  struct Case {
    const char* name;
    std::string command;
    std::string wire;
  };
  const Case cases[] = {
      {"a command line in one send", "user x", "user x\r\n"},
      {"empty command: a bare CR LF", "", "\r\n"},
      {"the NUL marker sends nothing", std::string(1, '\0'), ""},
      {"a NUL with more is sent", std::string("a\0", 2), std::string("a\0\r\n", 4)},
      {"a long line is not split by SendBufferSize", std::string(70000, 'L'),
       std::string(70000, 'L') + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the link because the background work writes to it, and that work ends with
    // the link at the latest.
    std::string received;
    LoopbackLink link;
    RecordingIntercept intercept;
    intercept.SetInterceptsSend(true);
    link.client.SetIntercept(&intercept);
    link.client.SetInterceptEnabled(true);
    // Far below the 70002 bytes of the long line, so that a split by this size would show in
    // SendCalls.
    link.client.SetSendBufferSize(16);
    // The reply is sent ahead of the command and waits for ReadReply. The background work is then
    // free to do nothing but collect bytes until the close.
    link.peer.Send("200 ok\r\n");
    link.peer.Background([&received](LoopbackPeer& p) { received = p.ReceiveUntilClosed(); });
    // The command made of a single NUL sends nothing, yet a reply is still read and checked: it
    // returns 200 like the others.
    EXPECT_EQ(link.client.ExecuteCommand(c.command, {200}), 200);
    // ReceiveUntilClosed ends at this close, so it has to come before the received bytes are
    // compared.
    link.client.CloseConnection();
    EXPECT_EQ(link.peer.Errors(), "");
    EXPECT_TRUE(received == c.wire) << received.size() << " bytes received";
    // One SendBlock for the whole line: the socket took it in one send, or in a few sends of
    // what remained, never a send of the command and another of its CR LF.
    ASSERT_EQ(intercept.SendCalls.empty(), c.wire.empty());
    if (!c.wire.empty()) {
      EXPECT_EQ(intercept.SendCalls[0], c.wire);
    }
    // The system may take a long line in several sends, so the exact number of calls is checked
    // for short lines alone; there it is one, or none for the NUL marker.
    if (c.wire.size() < 1000) {
      EXPECT_EQ(intercept.SendCalls.size(), c.wire.empty() ? 0u : 1u);
    }
  }
}

TEST(IdTCPConnectionCommand, SingleCodeFormWithMinusOneAllowsAll) {
  struct Case {
    int16_t code;
    std::string reply;
    std::string outcome;
  };
  const Case cases[] = {
      {-1, "550 No", "nothing"},
      {-1, "ABC", "nothing"},
      {200, "200 Ok", "nothing"},
      {200, "201 Ok", "EIdProtocolReplyError(201): 201 Ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    LoopbackLink link;
    link.peer.Send(c.reply + "\r\n");
    EXPECT_EQ(Raised([&] { link.client.ExecuteCommand("noop", c.code); }), c.outcome);
    // The command went out even in the row where its reply was refused: the code is checked after
    // the send, and the error does not take the command back.
    EXPECT_EQ(link.peer.Receive(6), "noop\r\n");
  }
}

TEST(IdTCPConnectionReceive, ASCIIFilterClearsBitSevenOfReceivedBytesOnly) {
  LoopbackLink link;
  EXPECT_FALSE(link.client.ASCIIFilter());
  link.client.SetASCIIFilter(true);
  link.peer.Send("\xC1\x41\xE2\r\n");
  // Clearing bit seven turns 0xC1 into 0x41 and 0xE2 into 0x62, while 0x41 stays as it is. The
  // write below sends the same three bytes unchanged.
  EXPECT_EQ(link.client.ReadLine(), "\x41\x41\x62");
  link.client.WriteLine("\xC1\x41\xE2");
  EXPECT_EQ(link.peer.Receive(5), "\xC1\x41\xE2\r\n");
}

TEST(IdTCPConnectionReceive, TakeTextTakesOnlyWhatIsBuffered) {
  LoopbackLink link;
  EventLog log(link.client);
  link.peer.Send(std::string("ab\0c", 4));
  ASSERT_TRUE(WaitForPending(link.client, 4));
  const std::string notEnough = "EIdNotEnoughDataInBuffer: Not enough data in buffer.";
  // Taking is all or nothing: with 4 bytes buffered, asking for 5 raises instead of waiting for
  // the socket, and the buffer is left whole for the reads that follow. The NUL counts as a byte
  // like the others.
  EXPECT_EQ(Raised([&] { link.client.TakeText(5); }), notEnough);
  EXPECT_EQ(Raised([&] { link.client.ConsumeInput(5); }), notEnough);
  EXPECT_EQ(link.client.PendingView(), std::string("ab\0c", 4));
  EXPECT_EQ(link.client.TakeText(3), std::string("ab\0", 3));
  EXPECT_EQ(link.client.TakeText(0), "");
  EXPECT_EQ(link.client.TakeText(1), "c");
  EXPECT_EQ(link.client.PendingCount(), 0);
  // Outside a work span the bytes taken reach no handler.
  EXPECT_EQ(log.Events, Lines{});
}

TEST(IdTCPConnectionReceive, RecvBufferSizeCapsEachReceive) {
  LoopbackLink link;
  EXPECT_EQ(link.client.RecvBufferSize(), 32768);
  link.client.SetRecvBufferSize(1024);
  EXPECT_EQ(link.client.RecvBufferSize(), 1024);
  RecordingIntercept intercept;
  RecordReceives(link.client, intercept);
  const std::string line(5000, 'r');
  link.peer.Send(line + "\r\n");
  EXPECT_EQ(link.client.ReadLine(), line);
  // The line and its CR LF are 5002 bytes, and four receives of 1024 bring at most 4096, so at
  // least five are needed, and more if the bytes arrive in pieces. ReceiveSizes holds the size
  // asked for, so even the short last receive is listed as 1024.
  ASSERT_GE(intercept.ReceiveSizes.size(), 5u);
  for (const int32_t asked : intercept.ReceiveSizes) EXPECT_EQ(asked, 1024);
}

TEST(IdTCPConnectionReceive, PollInputTakesWhatHasArrived) {
  LoopbackLink link;
  // Passing true asks for an exception once the connection is closed with nothing buffered.
  // Silence on an open connection is no such case and gives 0.
  EXPECT_EQ(link.client.PollInput(true), 0);  // nothing within 1 ms
  link.peer.Send("abc");
  ASSERT_TRUE(WaitForPending(link.client, 3));
  EXPECT_EQ(link.client.PendingView(), "abc");
}

TEST(IdTCPConnectionReplyTimeout, SilentPeerRaisesReadTimeout) {
  LoopbackLink link;
  EXPECT_EQ(link.client.ReplyTimeout(), kNoTimeout);
  link.client.SetReplyTimeout(100);
  link.peer.Send("220-first\r\n22");
  EXPECT_EQ(Raised([&] { link.client.ReadReply(); }), "EIdReadTimeout: Read timed out.");
  // What was read stays: the first line in ReplyLines, the partial one buffered.
  EXPECT_EQ(ReplyLinesOf(link.client), (Lines{"220-first"}));
  EXPECT_EQ(link.client.PendingView(), "22");
  EXPECT_TRUE(link.client.IsConnected());

  // A later reply is read normally.
  link.peer.Send("0 done\r\n");
  EXPECT_EQ(link.client.ReadReply({220}), 220);
  // The interrupted reply is not resumed. The buffered "22" joins "0 done" to make a complete
  // one-line reply, and the earlier "220-first" is gone from ReplyLines.
  EXPECT_EQ(ReplyLinesOf(link.client), (Lines{"220 done"}));
}

TEST(IdComponentWork, SpansNestAndTotalsSaturate) {
  TIdTCPConnection connection;
  EventLog log(connection);
  connection.ReportWork(TWorkMode::wkReading, 5);  // no span open: nothing
  connection.ReportWorkBegin(TWorkMode::wkReading, 10);
  connection.ReportWorkBegin(TWorkMode::wkReading, 99);  // nested: no event
  connection.ReportWork(TWorkMode::wkReading, 4);
  // Ends just the inner span, so nothing is logged and the total of 4 stays. The begin and end
  // events belong to the outermost span, and the 99 given to the inner one appears nowhere.
  connection.ReportWorkEnd(TWorkMode::wkReading);
  // Work of 0 still fires an event, with the total unchanged at 4; the next report of 3 brings it
  // to 7.
  connection.ReportWork(TWorkMode::wkReading, 0);
  connection.ReportWork(TWorkMode::wkReading, 3);
  connection.ReportWorkEnd(TWorkMode::wkReading);
  connection.ReportWorkBegin(TWorkMode::wkWriting, 0);
  connection.ReportWork(TWorkMode::wkWriting, std::numeric_limits<int32_t>::max());
  // The total is already the largest int32_t, so adding 10 must leave it at 2147483647 instead of
  // overflowing to a negative count.
  connection.ReportWork(TWorkMode::wkWriting, 10);
  connection.ReportWorkEnd(TWorkMode::wkWriting);
  connection.ReportWorkBegin(TWorkMode::wkWriting, 7);  // a new span starts from 0
  connection.ReportWork(TWorkMode::wkWriting, 1);
  connection.ReportWorkEnd(TWorkMode::wkWriting);
  connection.ReportStatus(TIdStatus::stText, "free text");
  EXPECT_EQ(log.Events, (Lines{"begin 0 10", "work 0 4", "work 0 4", "work 0 7", "end 0",
                               "begin 1 0", "work 1 2147483647", "work 1 2147483647", "end 1",
                               "begin 1 7", "work 1 1", "end 1", "5 free text"}));
}

// What an operation did on a connection: "gives <text>" or "raises <class>", then what it left
// buffered.
std::string Outcome(TIdTCPConnection& connection,
                    const std::function<std::string(TIdTCPConnection&)>& operation) {
  std::string outcome;
  try {
    outcome = "gives \"" + operation(connection) + "\"";
  } catch (const Exception& e) {
    // The class name is enough for the table, so messages are left out. An exception not derived
    // from Exception is not caught here and fails the test.
    outcome = std::string("raises ") + e.ClassName();
  }
  // The buffer is looked at after the operation, whether it returned or raised, so each row also
  // fixes how many bytes a failure consumed.
  return outcome + ", leaves \"" + std::string(connection.PendingView()) + "\"";
}

// Gives back what an operation wrote to the stream. The position stands after the written bytes,
// so it is set back to 0 before reading, and the text is shortened to the count that Read
// returned.
std::string Received(TStream& stream) {
  std::string bytes(static_cast<size_t>(stream.Size()), '\0');
  stream.SetPosition(0);
  bytes.resize(static_cast<size_t>(stream.Read(bytes.data(), stream.Size())));
  return bytes;
}

// Every row of the closed-state table beside TIdTCPConnection, in both closed states.
TEST(IdTCPConnectionClose, EveryReadAndWriteActsInTheClosedStatesAsDocumented) {
  using Operation = std::function<std::string(TIdTCPConnection&)>;
  const std::map<std::string, Operation> operations = {
      {"ReadLine", [](TIdTCPConnection& c) { return c.ReadLine(); }},
      {"ReadLine to c", [](TIdTCPConnection& c) { return c.ReadLine("c"); }},
      {"ReadReply", [](TIdTCPConnection& c) { return std::to_string(c.ReadReply()); }},
      {"ReadFixed 3",
       [](TIdTCPConnection& c) {
         char bytes[3];
         c.ReadFixed(bytes, 3);
         return std::string(bytes, 3);
       }},
      {"ReadFixed 10",
       [](TIdTCPConnection& c) {
         char bytes[10];
         // With 6 bytes buffered this raises and leaves them all in place, so the array is not
         // read while unfilled. ReadToStream of 10 differs: it has passed the 6 bytes on to the
         // stream before it raises.
         c.ReadFixed(bytes, 10);
         return std::string(bytes, 10);
       }},
      {"ReadToStream to the close",
       [](TIdTCPConnection& c) {
         TStringStream stream;
         c.ReadToStream(stream, -1, true);
         return Received(stream);
       }},
      {"ReadAllText", [](TIdTCPConnection& c) { return c.ReadAllText(); }},
      {"ReadToStream of 3",
       [](TIdTCPConnection& c) {
         TStringStream stream;
         c.ReadToStream(stream, 3, false);
         return Received(stream);
       }},
      {"ReadToStream of 10",
       [](TIdTCPConnection& c) {
         TStringStream stream;
         c.ReadToStream(stream, 10, false);
         return Received(stream);
       }},
      {"ReadToStream of 10 in place",
       [](TIdTCPConnection& c) {
         TMemoryStream stream;
         // The same read into a TMemoryStream instead of a TStringStream, held to the same outcome
         // in both closed states.
         c.ReadToStream(stream, 10, false);
         return Received(stream);
       }},
      {"ReadCurrentText", [](TIdTCPConnection& c) { return c.ReadCurrentText(); }},
      {"PollInput raising", [](TIdTCPConnection& c) { return std::to_string(c.PollInput(true)); }},
      {"PollInput", [](TIdTCPConnection& c) { return std::to_string(c.PollInput(false)); }},
      {"TakeText 3", [](TIdTCPConnection& c) { return c.TakeText(3); }},
      {"TakeText 10", [](TIdTCPConnection& c) { return c.TakeText(10); }},
      {"WriteText",
       [](TIdTCPConnection& c) {
         c.WriteText("x");
         return std::string();
       }},
      {"WriteText of nothing",
       [](TIdTCPConnection& c) {
         // Writing nothing does not need the socket, so it succeeds even when closed, as does
         // sending an empty stream below.
         c.WriteText("");
         return std::string();
       }},
      {"WriteFromStream",
       [](TIdTCPConnection& c) {
         TStringStream stream("x");
         c.WriteFromStream(stream, true, false);
         return std::string();
       }},
      {"WriteFromStream of nothing",
       [](TIdTCPConnection& c) {
         TStringStream stream;
         c.WriteFromStream(stream, true, false);
         return std::string();
       }},
  };
  const std::string closed = "raises EIdConnClosedGracefully";
  struct Case {
    const char* operation;
    std::string withBytes;  // after "abcdef" was received before the close
    std::string withNone;
  };
  // What the buffered bytes can satisfy still succeeds after the close. "ReadLine to c" finds its
  // terminator in "abcdef", gives "ab" and drops the c, while plain ReadLine and ReadReply find no
  // line end and raise with the buffer untouched. Reads that run to the close treat it as their
  // normal end, so they give "" when nothing is buffered.
  const Case cases[] = {
      {"ReadLine", closed + ", leaves \"abcdef\"", closed + ", leaves \"\""},
      {"ReadLine to c", "gives \"ab\", leaves \"def\"", closed + ", leaves \"\""},
      {"ReadReply", closed + ", leaves \"abcdef\"", closed + ", leaves \"\""},
      {"ReadFixed 3", "gives \"abc\", leaves \"def\"", closed + ", leaves \"\""},
      {"ReadFixed 10", closed + ", leaves \"abcdef\"", closed + ", leaves \"\""},
      {"ReadToStream to the close", "gives \"abcdef\", leaves \"\"", "gives \"\", leaves \"\""},
      {"ReadAllText", "gives \"abcdef\", leaves \"\"", "gives \"\", leaves \"\""},
      {"ReadToStream of 3", "gives \"abc\", leaves \"def\"", closed + ", leaves \"\""},
      // The buffered bytes go to the stream, but the count is not reached: never a short read
      // passed off as whole, even when the close was known before the read began.
      {"ReadToStream of 10", closed + ", leaves \"\"", closed + ", leaves \"\""},
      {"ReadToStream of 10 in place", closed + ", leaves \"\"", closed + ", leaves \"\""},
      {"ReadCurrentText", "gives \"\", leaves \"abcdef\"", "gives \"\", leaves \"\""},
      {"PollInput raising", "gives \"0\", leaves \"abcdef\"", closed + ", leaves \"\""},
      {"PollInput", "gives \"0\", leaves \"abcdef\"", "gives \"0\", leaves \"\""},
      {"TakeText 3", "gives \"abc\", leaves \"def\"",
       "raises EIdNotEnoughDataInBuffer, leaves \"\""},
      {"TakeText 10", "raises EIdNotEnoughDataInBuffer, leaves \"abcdef\"",
       "raises EIdNotEnoughDataInBuffer, leaves \"\""},
      {"WriteText", closed + ", leaves \"abcdef\"", closed + ", leaves \"\""},
      {"WriteText of nothing", "gives \"\", leaves \"abcdef\"", "gives \"\", leaves \"\""},
      {"WriteFromStream", closed + ", leaves \"abcdef\"", closed + ", leaves \"\""},
      {"WriteFromStream of nothing", "gives \"\", leaves \"abcdef\"", "gives \"\", leaves \"\""},
  };
  // Equal sizes catch an operation that has no row, or a row without an operation. A row whose
  // name is misspelled makes operations.at throw.
  ASSERT_EQ(std::size(cases), operations.size());
  for (const Case& c : cases) {
    for (const std::string received : {"abcdef", ""}) {
      SCOPED_TRACE(testing::Message()
                   << c.operation << ", closed with \"" << received << "\" buffered");
      LoopbackLink link;
      if (!received.empty()) link.peer.Send(received);
      link.peer.Close();
      // The bytes must be buffered before the close is looked for, or the row meant to have bytes
      // could run without them. For the empty case the count waited for is 0.
      ASSERT_TRUE(WaitForPending(link.client, static_cast<int32_t>(received.size())));
      // The close becomes known without taking any of the bytes.
      while (link.client.IsConnected()) link.client.PollInput(false);
      // Checks the setup, not the operation: polling until the close is known must have neither
      // consumed nor lost a byte, or the row would start from the wrong state.
      ASSERT_EQ(link.client.PendingView(), received);
      EXPECT_EQ(Outcome(link.client, operations.at(c.operation)),
                received.empty() ? c.withNone : c.withBytes);
      EXPECT_FALSE(link.client.IsConnected());
    }
  }
}

TEST(IdComponentWork, AWorkSpanEndsWhetherTheWorkReturnsOrRaises) {
  TIdTCPConnection connection;
  EventLog log(connection);
  connection.WithinWorkSpan(TWorkMode::wkWriting, 3,
                            [&] { connection.ReportWork(TWorkMode::wkWriting, 3); });
  EXPECT_EQ(log.Events, (Lines{"begin 1 3", "work 1 3", "end 1"}));

  log.Events.clear();
  EXPECT_EQ(Raised([&] {
              // The work raises in the middle of its span. The end event must still be logged, and
              // the exception must reach Raised unchanged.
              connection.WithinWorkSpan(TWorkMode::wkReading, 0, [&] {
                connection.ReportWork(TWorkMode::wkReading, 1);
                throw EIdNoDataToRead();
              });
            }),
            "EIdNoDataToRead: No data to read.");
  EXPECT_EQ(log.Events, (Lines{"begin 0 0", "work 0 1", "end 0"}));

  // Both spans are closed: a new one begins afresh.
  log.Events.clear();
  // Had the raise left the reading span open, this one would count as nested and log nothing at
  // all. Its begin and end events prove that the nesting is back at zero, and a span without any
  // work reports none.
  connection.WithinWorkSpan(TWorkMode::wkReading, 9, [] {});
  EXPECT_EQ(log.Events, (Lines{"begin 0 9", "end 0"}));
}

}  // namespace
}  // namespace varnel
