// A directory listing as a server sends it on the data connection, and its split into lines.
//
// The input is the data connection's byte stream, fed from memory. It is read until the peer's
// close into a string-backed stream, as a listing transfer does, and must arrive whole. Its text
// (up to a zero byte, which ends it) is then split into a string list, which must hold lines free
// of CR, LF and NUL; joined again with CR LF it must give the text with every line end (CR LF,
// lone CR, lone LF) made CR LF and a last unterminated line terminated; splitting that join must
// give the same lines; and the split must replace whatever the list held before.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "fuzz/MemoryFeed.h"
#include "varnel/connection/IdTCPConnection.h"
#include "varnel/runtime/Exception.h"
#include "varnel/runtime/StringList.h"
#include "varnel/runtime/StringStream.h"

namespace varnel::fuzz {
namespace {

// The bytes received on a connection that reads until the peer closes.
std::string Transfer(std::string_view input) {
  TMemoryFeed feed(input);
  TStringStream text;
  {
    TIdTCPConnection connection;
    feed.Connect(connection);
    try {
      connection.ReadToStream(text, -1, true);
    } catch (const Exception& e) {
      Fail("reading a listing to the close raises nothing",
           std::string(e.ClassName()) + ": " + Printable(e.Message()) + " on " + Printable(input));
    }
    VARNEL_FUZZ_CHECK(!connection.IsConnected(), "connected after the peer's close");
  }
  return text.DataString();
}

// The text with every line end written as CR LF and a final line end added when the text does
// not end with one; the empty text stays empty.
std::string WithCrLfLineEnds(std::string_view text) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      result += "\r\n";
    } else if (text[i] == '\n') {
      result += "\r\n";
    } else {
      result += text[i];
    }
  }
  if (!text.empty() && text.back() != '\r' && text.back() != '\n') result += "\r\n";
  return result;
}

void CheckSplit(std::string_view input) {
  const std::string received = Transfer(input);
  VARNEL_FUZZ_CHECK(received == input,
                    "received " + Printable(received) + " of sent " + Printable(input));

  const std::string_view text = input.substr(0, input.find('\0'));
  TStringList lines;
  lines.Add("left over from before");
  lines.Add(std::string("\0", 1));
  lines.SetText(received);
  for (const std::string& line : lines) {
    VARNEL_FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                      "line " + Printable(line) + " holds a line end or NUL");
  }
  const std::string joined = lines.Text();
  const std::string expected = WithCrLfLineEnds(text);
  VARNEL_FUZZ_CHECK(joined == expected, "joined " + Printable(joined) + " expected " +
                                            Printable(expected) + " from " + Printable(input));

  TStringList again;
  again.SetText(joined);
  VARNEL_FUZZ_CHECK(again.Count() == lines.Count(), std::to_string(again.Count()) +
                                                        " lines after a second split of " +
                                                        std::to_string(lines.Count()));
  for (int32_t i = 0; i < lines.Count(); ++i) {
    VARNEL_FUZZ_CHECK(again[i] == lines[i], "line " + std::to_string(i) + " changed: " +
                                                Printable(lines[i]) + " to " + Printable(again[i]));
  }

  TStringList fresh;
  fresh.SetText(text);
  VARNEL_FUZZ_CHECK(fresh.Text() == joined, "a list that held lines before splits differently");
}

}  // namespace
}  // namespace varnel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varnel::fuzz::CheckSplit(std::string_view(reinterpret_cast<const char*>(data), size));
  varnel::fuzz::CheckNoDescriptorLeak();
  return 0;
}
