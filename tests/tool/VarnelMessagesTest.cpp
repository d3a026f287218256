// The tool's texts in tool/VarnelMessages.h: each escape sequence decodes to the Japanese its
// comment names, and the scripts' reader of them gives the very bytes this program holds.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/TestSystem.h"
#include "support/ToolRunner.h"
#include "varnel/tool/VarnelMessages.h"

namespace varnel::test {
namespace {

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

// The scripts are bash scripts, which a Windows test program cannot run.
#ifndef _WIN32
TEST(VarnelMessages, TheScriptsReadTheSameBytesFromTheHeader) {
  const std::string reader = std::string(VARNEL_SOURCE_DIR) + "/scripts/tool-message.sh";
  // The build folder of this test program, whose printer of the texts the script runs.
  const std::string build = std::filesystem::path(VARNEL_TOOL_PATH).parent_path().string();
  for (const Text& text : kTexts) {
    SCOPED_TRACE(text.name);
    const ToolRun run = RunTool("/bin/bash", {reader, text.name, build});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, text.bytes);
  }
  // A name the header does not define is an error, not an empty text.
  const ToolRun unknown = RunTool("/bin/bash", {reader, "kNoSuchText", build});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err, "");
}
#endif

}  // namespace
}  // namespace varnel::test
