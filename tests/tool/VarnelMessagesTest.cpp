// The tool's texts in tool/VarnelMessages.h: each escape sequence decodes to the Japanese its
// comment names, and the scripts' reader of that header gives the very bytes the compiler does.

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/ToolRunner.h"
#include "varnel/tool/VarnelMessages.h"

namespace varnel::test {
namespace {

// `bytes` from code page 932 to UTF-8, decoded by the C library's converter, so that a mistyped
// escape shows as another character (or as an invalid sequence) rather than passing unseen.
std::string Cp932ToUtf8(std::string_view bytes) {
  const iconv_t converter = iconv_open("UTF-8", "CP932");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    throw std::runtime_error(std::string("iconv_open CP932: ") + std::strerror(errno));
  }
  std::string in(bytes);
  std::string out(in.size() * 4 + 4, '\0');
  char* inAt = in.data();
  size_t inLeft = in.size();
  char* outAt = out.data();
  size_t outLeft = out.size();
  const size_t result = iconv(converter, &inAt, &inLeft, &outAt, &outLeft);
  const int error = errno;
  iconv_close(converter);
  if (result == static_cast<size_t>(-1)) {
    return "<invalid CP932 at byte " + std::to_string(in.size() - inLeft) + ": " +
           std::strerror(error) + ">";
  }
  out.resize(out.size() - outLeft);
  return out;
}

struct Text {
  const char* name;
  std::string_view bytes;
  // What a reader sees, in UTF-8.
  const char* reads;
};

const Text kTexts[] = {
    {"kConnectFailed", kConnectFailed, "サーバ接続エラー"},
    {"kChangeDirectoryFailed", kChangeDirectoryFailed, "ディレクトリ移動エラー"},
    {"kListingFailed", kListingFailed, "ディレクトリ取得エラー"},
    {"kFileFailed", kFileFailed, "ファイル取得エラー"},
    {"kUrlLabel", kUrlLabel, "URL: "},
    {"kReportRaisedIn", kReportRaisedIn, "が"},
    {"kReportModule", kReportModule, "モジュール"},
    {"kReportAt", kReportAt, "の"},
    {"kReportOccurred", kReportOccurred, "で発生しました。"},
};

TEST(VarnelMessages, EachTextDecodesFromShiftJisToItsJapanese) {
  for (const Text& text : kTexts) {
    SCOPED_TRACE(text.name);
    EXPECT_EQ(Cp932ToUtf8(text.bytes), text.reads);
  }
}

TEST(VarnelMessages, TheScriptsReadTheSameBytesFromTheHeader) {
  const std::string reader = std::string(VARNEL_SOURCE_DIR) + "/scripts/tool-message.sh";
  for (const Text& text : kTexts) {
    SCOPED_TRACE(text.name);
    const ToolRun run = RunTool("/bin/bash", {reader, text.name});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, text.bytes);
  }
  // A name the header does not define is an error, not an empty text.
  const ToolRun unknown = RunTool("/bin/bash", {reader, "kNoSuchText"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err, "");
}

}  // namespace
}  // namespace varnel::test
