// The passive-mode request of the FTP client and the parse of the server's 227 reply.
//
// The input is what the server sends after PASV, followed by its close, fed from memory.
// RequestPassive must write exactly "PASV" CR LF and then either give a host and port or raise: the
// close or a line-length error when no whole reply came, EIdProtocolReplyError for a code other
// than 227, EConvertError naming the first of the port's two fields that is no decimal integer. The
// host and port must be those that the last reply line gives: the text between the first "(" and
// the first ")" when both are there (empty when ")" comes first), otherwise the text after the last
// blank; cut at commas into fields taken as they stand; the host the first four joined with ".",
// the port the fifth times 256 plus the sixth, kept within 32 bits.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "fuzz/MemoryFeed.h"
#include "fuzz/ReplyModel.h"
#include "varnel/connection/IdException.h"
#include "varnel/ftp/IdFTP.h"
#include "varnel/runtime/Exception.h"

namespace varnel::fuzz {
namespace {

// Decimal text with an optional sign that fits 32 bits, or false.
bool DecimalValue(std::string_view text, int64_t& value) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > int64_t{1} << 31) return false;
  }
  value = negative ? -magnitude : magnitude;
  return value >= std::numeric_limits<int32_t>::min() &&
         value <= std::numeric_limits<int32_t>::max();
}

struct TExpectedAddress {
  std::string Host;
  int32_t Port = 0;
  // The field that fails to convert, when one does.
  bool ConvertFails = false;
  std::string BadField;
};

TExpectedAddress AddressOf(std::string_view line) {
  line = ModelTrim(line);
  std::string_view kept;
  const size_t open = line.find('(');
  const size_t close = line.find(')');
  if (open != std::string_view::npos && close != std::string_view::npos) {
    if (close > open) kept = line.substr(open + 1, close - open - 1);
  } else {
    const size_t blank = line.rfind(' ');
    kept = blank == std::string_view::npos ? line : line.substr(blank + 1);
  }
  std::string_view fields[6];
  for (std::string_view& field : fields) {
    const size_t comma = kept.find(',');
    field = kept.substr(0, comma);
    kept = comma == std::string_view::npos ? std::string_view() : kept.substr(comma + 1);
  }
  TExpectedAddress address;
  address.Host = std::string(fields[0]) + "." + std::string(fields[1]) + "." +
                 std::string(fields[2]) + "." + std::string(fields[3]);
  int64_t high = 0;
  int64_t low = 0;
  if (!DecimalValue(fields[4], high)) {
    address.ConvertFails = true;
    address.BadField = fields[4];
  } else if (!DecimalValue(fields[5], low)) {
    address.ConvertFails = true;
    address.BadField = fields[5];
  }
  const int64_t port = high * 256 + low;
  address.Port = static_cast<int32_t>(
      port < std::numeric_limits<int32_t>::min()   ? std::numeric_limits<int32_t>::min()
      : port > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                   : port);
  return address;
}

void RequestPassiveOn(std::string_view input) {
  const TModelReading reading = ReadRepliesModel(input, 65536);
  // Built only when a check fails.
  const auto where = [&] { return "input " + Printable(input) + ": "; };
  TMemoryFeed feed(input);
  {
    TIdFTP client;
    feed.Connect(client);
    std::string host = "unset";
    int32_t port = -7;
    const char* raised = nullptr;
    std::string message;
    try {
      client.RequestPassive(host, port);
    } catch (const EIdProtocolReplyError& e) {
      raised = "EIdProtocolReplyError";
      message = e.Message();
      VARNEL_FUZZ_CHECK(e.RejectedCode() == client.ReplyCode(), where() + "RejectedCode");
    } catch (const EConvertError& e) {
      raised = "EConvertError";
      message = e.Message();
    } catch (const EIdConnClosedGracefully&) {
      raised = "EIdConnClosedGracefully";
    } catch (const EIdLineTooLong&) {
      raised = "EIdLineTooLong";
    } catch (const Exception& e) {
      Fail("RequestPassive raises only the reply's own errors",
           where() + e.ClassName() + ": " + Printable(e.Message()));
    }
    const std::string& wrote = feed.SentByConnection();
    VARNEL_FUZZ_CHECK(wrote == "PASV\r\n", where() + "wrote " + Printable(wrote));

    if (reading.Replies.empty()) {
      const char* want =
          reading.End == TModelEnd::Closed ? "EIdConnClosedGracefully" : "EIdLineTooLong";
      VARNEL_FUZZ_CHECK(raised != nullptr && std::string_view(raised) == want,
                        where() + "no whole reply, expected " + want + ", got " +
                            (raised ? raised : "host " + Printable(host)));
      return;
    }
    const TModelReply& reply = reading.Replies.front();
    const std::string last(reply.Lines.back());
    VARNEL_FUZZ_CHECK(client.LastReplyLine() == last, where() + "last line " +
                                                          Printable(client.LastReplyLine()) +
                                                          " expected " + Printable(last));
    if (reply.Code != 227) {
      VARNEL_FUZZ_CHECK(raised != nullptr && std::string_view(raised) == "EIdProtocolReplyError" &&
                            message == last,
                        where() + "code " + std::to_string(reply.Code) + " not refused");
      return;
    }
    const TExpectedAddress expected = AddressOf(last);
    if (expected.ConvertFails) {
      const std::string want =
          "'" + expected.BadField +
          "' \x82\xcd\x90\xae\x90\x94\x82\xc5\x82\xcd\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
      VARNEL_FUZZ_CHECK(raised != nullptr && std::string_view(raised) == "EConvertError",
                        where() + "field " + Printable(expected.BadField) + " converted");
      VARNEL_FUZZ_CHECK(message == want,
                        where() + "message " + Printable(message) + " expected " + Printable(want));
      return;
    }
    VARNEL_FUZZ_CHECK(raised == nullptr,
                      where() + "raised " + (raised ? raised : "") + " " + Printable(message));
    VARNEL_FUZZ_CHECK(host == expected.Host, where() + "host " + Printable(host) + " expected " +
                                                 Printable(expected.Host));
    VARNEL_FUZZ_CHECK(port == expected.Port, where() + "port " + std::to_string(port) +
                                                 " expected " + std::to_string(expected.Port));
  }
}

}  // namespace
}  // namespace varnel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varnel::fuzz::RequestPassiveOn(std::string_view(reinterpret_cast<const char*>(data), size));
  varnel::fuzz::CheckNoDescriptorLeak();
  return 0;
}
