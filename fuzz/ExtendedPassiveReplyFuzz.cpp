// The extended passive request of the FTP client (IPv6) and the parse of the server's 229 reply.
//
// The input is what the server sends after EPSV, followed by its close, fed from memory.
// RequestExtendedPassive must write exactly "EPSV" CR LF and then either give a port or raise: the
// close or a line-length error when no whole reply came, EIdProtocolReplyError for a code other
// than 229, EIdInvalidExtendedPassiveReply when no group in brackets of the last reply line names a
// port, EIdInvalidPassivePort naming the port when the first group that does names one outside 1
// to 65535. A group is "(", a delimiter (a printable character but a digit) three times, one to
// five decimal digits, the delimiter again and ")"; the port is that of the first such group.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "fuzz/MemoryFeed.h"
#include "fuzz/ReplyModel.h"
#include "varnel/connection/IdException.h"
#include "varnel/ftp/IdFTP.h"
#include "varnel/ftp/IdFTPException.h"
#include "varnel/runtime/Exception.h"

namespace varnel::fuzz {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The port of the first group of the line, read as a whole run of digits (where the client reads at
// most five and then wants the delimiter): none when no group is there.
std::optional<int64_t> FirstGroupPort(std::string_view line) {
  for (size_t open = 0; open < line.size(); ++open) {
    if (line[open] != '(' || open + 4 >= line.size()) continue;
    const char d = line[open + 1];
    if (d < '!' || d > '~' || IsDigit(d) || line[open + 2] != d || line[open + 3] != d) continue;
    size_t end = open + 4;
    while (end < line.size() && IsDigit(line[end])) ++end;
    const size_t digits = end - (open + 4);
    if (digits < 1 || digits > 5 || end + 1 >= line.size() || line[end] != d ||
        line[end + 1] != ')') {
      continue;
    }
    int64_t port = 0;
    for (size_t i = open + 4; i < end; ++i) port = port * 10 + (line[i] - '0');
    return port;
  }
  return std::nullopt;
}

void RequestExtendedPassiveOn(std::string_view input) {
  const TModelReading reading = ReadRepliesModel(input, 65536);
  // Built only when a check fails.
  const auto where = [&] { return "input " + Printable(input) + ": "; };
  TMemoryFeed feed(input);
  TIdFTP client;
  feed.Connect(client);
  int32_t port = -7;
  std::string raised;
  std::string message;
  try {
    port = client.RequestExtendedPassive();
  } catch (const EIdProtocolReplyError& e) {
    raised = "EIdProtocolReplyError";
    message = e.Message();
  } catch (const EIdInvalidExtendedPassiveReply&) {
    raised = "EIdInvalidExtendedPassiveReply";
  } catch (const EIdInvalidPassivePort& e) {
    raised = "EIdInvalidPassivePort";
    message = e.Message();
  } catch (const EIdConnClosedGracefully&) {
    raised = "EIdConnClosedGracefully";
  } catch (const EIdLineTooLong&) {
    raised = "EIdLineTooLong";
  } catch (const Exception& e) {
    Fail("RequestExtendedPassive raises only the reply's own errors",
         where() + e.ClassName() + ": " + Printable(e.Message()));
  }
  const std::string& wrote = feed.SentByConnection();
  VARNEL_FUZZ_CHECK(wrote == "EPSV\r\n", where() + "wrote " + Printable(wrote));

  if (reading.Replies.empty()) {
    const char* want =
        reading.End == TModelEnd::Closed ? "EIdConnClosedGracefully" : "EIdLineTooLong";
    VARNEL_FUZZ_CHECK(raised == want,
                      where() + "no whole reply, expected " + want + ", got " +
                          (raised.empty() ? "port " + std::to_string(port) : raised));
    return;
  }
  const TModelReply& reply = reading.Replies.front();
  const std::string_view last = reply.Lines.back();
  if (reply.Code != 229) {
    VARNEL_FUZZ_CHECK(raised == "EIdProtocolReplyError" && message == last,
                      where() + "code " + std::to_string(reply.Code) + " not refused");
    return;
  }
  const std::optional<int64_t> expected = FirstGroupPort(last);
  if (!expected) {
    VARNEL_FUZZ_CHECK(
        raised == "EIdInvalidExtendedPassiveReply",
        where() + "no group, got " + (raised.empty() ? std::to_string(port) : raised));
    return;
  }
  if (*expected < 1 || *expected > 65535) {
    const std::string want =
        "Passive reply names port " + std::to_string(*expected) + ", outside 1 to 65535.";
    VARNEL_FUZZ_CHECK(raised == "EIdInvalidPassivePort" && message == want,
                      where() + "port " + std::to_string(*expected) + " not refused: " + raised);
    return;
  }
  VARNEL_FUZZ_CHECK(raised.empty(), where() + "raised " + raised + " " + Printable(message));
  VARNEL_FUZZ_CHECK(port == *expected, where() + "port " + std::to_string(port) + " expected " +
                                           std::to_string(*expected));
}

}  // namespace
}  // namespace varnel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varnel::fuzz::RequestExtendedPassiveOn(
      std::string_view(reinterpret_cast<const char*>(data), size));
  varnel::fuzz::CheckNoDescriptorLeak();
  return 0;
}
