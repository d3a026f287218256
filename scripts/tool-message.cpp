// Prints one of the tool's texts (varnel/tool/VarnelMessages.h) by its constant's name, with no
// line end, for scripts/tool-message.sh: the compiler reads the header, so a script gets the very
// bytes the tool writes, whatever escapes or literal pieces a constant is written with.
//
//   varnel_tool_message NAME      for example kConnectFailed

#include <cstdio>
#include <cstring>
#include <string_view>

#include "varnel/tool/VarnelMessages.h"

namespace {

struct Text {
  const char* name;
  std::string_view bytes;
};

constexpr Text kTexts[] = {
    {"kConnectFailed", varnel::kConnectFailed},
    {"kChangeDirectoryFailed", varnel::kChangeDirectoryFailed},
    {"kListingFailed", varnel::kListingFailed},
    {"kFileFailed", varnel::kFileFailed},
    {"kUrlLabel", varnel::kUrlLabel},
    {"kReportRaisedIn", varnel::kReportRaisedIn},
    {"kReportModule", varnel::kReportModule},
    {"kReportAt", varnel::kReportAt},
    {"kReportOccurred", varnel::kReportOccurred},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: varnel_tool_message NAME (such as kConnectFailed)\n", stderr);
    return 2;
  }
  for (const Text& text : kTexts) {
    if (std::strcmp(argv[1], text.name) == 0) {
      const bool written = std::fwrite(text.bytes.data(), 1, text.bytes.size(), stdout) ==
                           text.bytes.size();
      return written && std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  std::fprintf(stderr, "varnel_tool_message: no text %s in varnel/tool/VarnelMessages.h\n",
               argv[1]);
  return 1;
}
