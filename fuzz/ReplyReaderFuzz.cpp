// The reply reader of the control connection, fed whatever a server might send.
//
// The input is the byte stream of a server, followed by its close, fed from memory. A connection
// reads replies from it until it raises, twice: once as it comes, in receives of up to 128 bytes
// with a line cap of 128 bytes, and once in pieces of 1, 2, 3, 5, 8 and 13 bytes in turn with a
// line cap of 40 bytes, so that line ends and codes straddle receives and long lines meet the cap.
// Each time, the replies, their codes, the refusals of codes not allowed, the exception that ends
// the reading, the lines of an unfinished reply and the bytes left unread must be those of a plain
// reading of the stream (ReplyModel). Nothing else may be raised, nothing may hang.
//
// The reader does nothing different at 128 bytes than at its default 64 KiB cap and 32 KiB
// receives, so the caps and the receive size are small: an input of a couple of hundred bytes
// (the fuzzer's limit for this target is 256) meets them all, in both readings, and stays cheap,
// as the cost of an input grows with its length.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/MemoryFeed.h"
#include "fuzz/ReplyModel.h"
#include "varnel/connection/IdException.h"
#include "varnel/connection/IdTCPConnection.h"
#include "varnel/runtime/Exception.h"

namespace varnel::fuzz {
namespace {

// The line cap and the receive size of the reading as it comes.
constexpr int32_t kPlainLimit = 128;

// Hands the stream over in pieces of a fixed cycle of sizes, or as asked when not in pieces, and
// counts what the connection was handed.
class TPieceFeed : public TMemoryFeed {
 public:
  TPieceFeed(std::string_view bytes, bool inPieces) : TMemoryFeed(bytes), InPieces_(inPieces) {}

  long RecvInstead(TIdSocketHandle& handle, char* buffer, int32_t count) override {
    static constexpr int32_t kPieces[] = {1, 2, 3, 5, 8, 13};
    if (!InPieces_) return TMemoryFeed::RecvInstead(handle, buffer, count);
    const int32_t piece = kPieces[Next_++ % (sizeof kPieces / sizeof kPieces[0])];
    return TMemoryFeed::RecvInstead(handle, buffer, count < piece ? count : piece);
  }
  void Received(const char* /*data*/, int32_t count) override { Total_ += count; }

  int64_t Total() const noexcept { return Total_; }

 private:
  bool InPieces_;
  size_t Next_ = 0;
  int64_t Total_ = 0;
};

std::string Joined(const std::vector<std::string_view>& lines) {
  std::string text;
  for (const std::string_view line : lines) text += Printable(line) + " | ";
  return text;
}

std::vector<std::string_view> LinesOf(const TStringList& list) {
  return std::vector<std::string_view>(list.begin(), list.end());
}

// Whether the list holds exactly the lines, compared in place: a copy of the list for every reply
// cost more than the comparison.
bool SameLines(const TStringList& list, const std::vector<std::string_view>& lines) {
  return static_cast<size_t>(list.Count()) == lines.size() &&
         std::equal(lines.begin(), lines.end(), list.begin());
}

void ReadAllReplies(std::string_view input, bool inPieces) {
  const int32_t maxLineLength = inPieces ? 40 : kPlainLimit;
  const TModelReading expected = ReadRepliesModel(input, maxLineLength);
  // Built only when a check fails.
  const auto where = [&] {
    return std::string(inPieces ? "in pieces, " : "as it comes, ") + "input " + Printable(input) +
           ": ";
  };

  TPieceFeed feed(input, inPieces);
  TIdTCPConnection connection;
  int disconnects = 0;
  connection.SetOnDisconnected([&disconnects](TComponent&) { ++disconnects; });
  connection.SetMaxLineLength(maxLineLength);
  // A receive in pieces takes at most 13 bytes; one as it comes, a line's worth.
  connection.SetRecvBufferSize(inPieces ? 16 : kPlainLimit);
  feed.Connect(connection);

  // Replies are read with no allowed codes, or with a list that holds the expected code in second
  // place, and one in 32 with only 200. A refusal raises, which costs more than the reading of
  // many replies: one is enough to find the reading out of step after it. The lists are made
  // once, as a list made for every reply cost more than the reading of it.
  const TIdReplyCodes anyCode;
  const TIdReplyCodes only200 = {200};
  TIdReplyCodes listed = {-1, 0};
  size_t index = 0;
  while (true) {
    const bool more = index < expected.Replies.size();
    listed[1] = more ? expected.Replies[index].Code : int16_t{226};
    const TIdReplyCodes& allowed = index % 2 == 0 ? listed : index % 32 == 1 ? only200 : anyCode;
    bool closed = false;
    bool tooLong = false;
    try {
      const int16_t code = connection.ReadReply(allowed);
      VARNEL_FUZZ_CHECK(more,
                        where() + "an extra reply " + Joined(LinesOf(connection.ReplyLines())));
      VARNEL_FUZZ_CHECK(code == connection.ReplyCode(), where() + "result and ReplyCode differ");
      VARNEL_FUZZ_CHECK(allowed.size() != 1 || code == 200,
                        where() + "code " + std::to_string(code) + " accepted where only 200 is");
    } catch (const EIdProtocolReplyError& e) {
      VARNEL_FUZZ_CHECK(more, where() + "a refusal after the last reply");
      VARNEL_FUZZ_CHECK(allowed.size() == 1 && connection.ReplyCode() != 200,
                        where() + "code " + std::to_string(connection.ReplyCode()) + " refused");
      VARNEL_FUZZ_CHECK(e.RejectedCode() == connection.ReplyCode(), where() + "RejectedCode");
      VARNEL_FUZZ_CHECK(e.Message() == connection.LastReplyLine(),
                        where() + "refusal message " + Printable(e.Message()));
    } catch (const EIdConnClosedGracefully&) {
      closed = true;
    } catch (const EIdLineTooLong& e) {
      tooLong = true;
      VARNEL_FUZZ_CHECK(e.Message() == "Line too long: no line end within " +
                                           std::to_string(maxLineLength) + " bytes.",
                        where() + "message " + Printable(e.Message()));
    } catch (const Exception& e) {
      Fail("ReadReply raises only reply, close and line-length errors",
           where() + e.ClassName() + ": " + Printable(e.Message()));
    }
    const TStringList& lines = connection.ReplyLines();
    if (more) {
      VARNEL_FUZZ_CHECK(!closed && !tooLong, where() + (closed ? "closed" : "line too long") +
                                                 " after " + std::to_string(index) +
                                                 " replies of " +
                                                 std::to_string(expected.Replies.size()) +
                                                 "; lines " + Joined(LinesOf(lines)));
      VARNEL_FUZZ_CHECK(SameLines(lines, expected.Replies[index].Lines),
                        where() + "reply " + std::to_string(index) + " is " +
                            Joined(LinesOf(lines)) + " expected " +
                            Joined(expected.Replies[index].Lines));
      VARNEL_FUZZ_CHECK(connection.ReplyCode() == expected.Replies[index].Code,
                        where() + "reply " + std::to_string(index) + " has code " +
                            std::to_string(connection.ReplyCode()) + " expected " +
                            std::to_string(expected.Replies[index].Code));
      ++index;
      continue;
    }
    // The reading must have ended the way the stream says, with the unfinished reply's lines
    // kept and the unread bytes still buffered.
    const bool wantClosed = expected.End == TModelEnd::Closed;
    VARNEL_FUZZ_CHECK(
        closed == wantClosed && tooLong != wantClosed,
        where() + (wantClosed ? "expected the close" : "expected a line-length error"));
    VARNEL_FUZZ_CHECK(SameLines(lines, expected.PartialLines),
                      where() + "unfinished reply " + Joined(LinesOf(lines)) + " expected " +
                          Joined(expected.PartialLines));
    const std::string_view pending = connection.PendingView();
    const std::string_view unread = input.substr(expected.UnreadFrom);
    if (closed) {
      VARNEL_FUZZ_CHECK(pending == unread, where() + "after the close " + Printable(pending) +
                                               " is buffered, expected " + Printable(unread));
      VARNEL_FUZZ_CHECK(!connection.IsConnected(), where() + "still connected after the close");
      VARNEL_FUZZ_CHECK(disconnects == 1,
                        where() + std::to_string(disconnects) + " OnDisconnected after the close");
      VARNEL_FUZZ_CHECK(feed.Total() == static_cast<int64_t>(input.size()),
                        where() + "received " + std::to_string(feed.Total()) + " bytes");
    } else {
      VARNEL_FUZZ_CHECK(
          unread.substr(0, pending.size()) == pending,
          where() + "buffered " + Printable(pending) + " is not the unread " + Printable(unread));
      VARNEL_FUZZ_CHECK(disconnects <= 1, where() + "OnDisconnected fired more than once");
    }
    return;
  }
}

}  // namespace
}  // namespace varnel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  varnel::fuzz::ReadAllReplies(input, false);
  varnel::fuzz::ReadAllReplies(input, true);
  varnel::fuzz::CheckNoDescriptorLeak();
  return 0;
}
