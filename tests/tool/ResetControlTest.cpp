// The built tool against a server that resets the control connection (SO_LINGER 0) after any step
// of a retrieve. A reset is the peer's close as much as an orderly one is: the tool ends with the
// step's message (or, once the whole line is out, with it alone) and exit code 0, and its logout
// sends nothing on the connection the peer has dropped, so no report of a socket error follows.

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "support/Port21Script.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestLabels.h"
#include "support/ToolCase.h"
#include "support/ToolCommand.h"
#include "support/ToolMessages.h"
#include "support/ToolRunner.h"

namespace varnel::test {
namespace {

constexpr int kBoundMs = 5000;

// A run of the tool for every step, some waiting out TIMEOUT.
VARNEL_TEST_LABELS("VarnelResetControl.*", "slow");

TEST(VarnelResetControl, AResetAfterEveryStepEndsWithTheStepsOutcomeAndExitCode0) {
  const std::string connect = ErrorLines(kConnectFailed);
  const std::string file = ErrorLines(kFileFailed);
  struct Row {
    // What the step does, for the trace; the first row is the accept, before any step.
    const char* step;
    std::string out;
  };
  const Row rows[] = {
      {"accept", connect},      {"220 sent", connect},  {"user read", connect},
      {"331 sent", connect},    {"pass read", connect}, {"230 sent", connect},
      {"type I read", connect}, {"200 sent", connect},  {"syst read", connect},
      {"215 sent", file},       {"PORT read", file},    {"200 sent", file},
      {"retr read", file},      {"150 sent", file},     {"data sent", file},
      {"data closed", file},    {"226 sent", kHello},   {"Quit read", kHello},
  };
  ScriptBounds bounds;
  bounds.stepMs = 3 * kBoundMs;
  bounds.drainMs = 3 * kBoundMs;
  ToolOptions options;
  options.boundMs = kBoundMs;
  for (size_t step = 0; step < std::size(rows); ++step) {
    const std::string name =
        "control reset after step " + std::to_string(step) + " (" + rows[step].step + ")";
    SCOPED_TRACE(name);
    const ToolCase c{.name = name.c_str(),
                     .script =
                         [&](ScriptedFtpServer& s) {
                           UpToRetrieve(s)
                               .Send("150 Opening data connection\r\n")
                               .DataConnect("hello", DataOptions().KeepOpen())
                               .DataClose()
                               .Send("226 Transfer complete\r\n")
                               .Expect("Quit");
                           ASSERT_EQ(s.StepCount() + 1, std::size(rows)) << "one row per step";
                           s.CutAfter(step, CutKind::ControlReset);
                         },
                     .out = rows[step].out,
                     .wire = false,
                     .settings = "[VARNEL]\r\nTIMEOUT=2\r\n"};
    const PlayedCase played = Play(ToolCommand::FromEnvironment(), c, options, bounds);
    // The exact output and exit code 0: never the top-level report after the step's lines.
    Check(c, played);
    for (const std::string& line : played.transcript) EXPECT_NE(line.substr(0, 2), "!!") << line;
  }
}

}  // namespace
}  // namespace varnel::test
