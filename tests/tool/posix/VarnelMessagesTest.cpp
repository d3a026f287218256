// The scripts' reader of varnel/tool/VarnelMessages.h (scripts/tool-message.sh, through a printer
// built from that header) gives the very bytes this program holds. The scripts are bash scripts,
// which a Windows test program cannot run.

#include "tool/VarnelMessagesTest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/TestLabels.h"
#include "support/ToolRunner.h"

namespace varnel::test {
namespace {

// Starts bash once for each text.
VARNEL_TEST_LABELS("VarnelMessages.TheScriptsReadTheSameBytesFromTheHeader", "slow");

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

}  // namespace
}  // namespace varnel::test
