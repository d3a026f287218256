#include "support/ToolCase.h"

#include <gtest/gtest.h>

#include "support/Port21Script.h"
#include "support/TemporaryDirectory.h"
#include "support/ToolMessages.h"

namespace varnel::test {

PlayedCase Play(const std::string& program, const ToolCase& c, const ToolOptions& options,
                const ScriptBounds& bounds) {
  Port21Server peer;
  peer.Server->SetBounds(bounds);
  c.script(*peer.Server);
  peer.Server->Start();
  PlayedCase played;
  played.url = "ftp://" + peer.Address + c.path;
  std::vector<std::string> arguments;
  TemporaryDirectory folder;
  if (!c.settings.empty()) {
    arguments = {"-i", folder.WriteFile("settings.ini", c.settings)};
  }
  arguments.insert(arguments.end(), {"-url", played.url});
  played.run = RunTool(program, arguments, options);
  played.transcript = MaskPortLines(peer.Server->Transcript());
  played.expected = peer.Server->Expected();
  return played;
}

void Check(const ToolCase& c, const PlayedCase& played) {
  SCOPED_TRACE(c.name);
  EXPECT_FALSE(played.run.timedOut);
  EXPECT_EQ(played.run.signal, 0);
  EXPECT_EQ(played.run.exitCode, c.exitCode);
  EXPECT_EQ(played.run.err, "");
  EXPECT_EQ(played.run.out, ExpectedOutput(c.out, played.url, played.run.out));
  if (c.wire) {
    EXPECT_EQ(played.transcript, played.expected);
  }
}

}  // namespace varnel::test
