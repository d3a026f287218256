// The built tool on IPv6 against a server whose active-mode data connection comes from another
// IPv6 address than the one the tool reached it on (ForeignDataAddressTest.cpp has the IPv4
// cases). The test runs in a network of its own (support/posix/PrivateNetwork.h), where
// fd00:7661::2 and ::3 stand beside ::1 and port 21 of ::1 is the test's alone: the tool dials
// [::1]:21 and announces EPRT |2|::1|port|. The one connection from elsewhere gives the file once
// the grace has passed; two cannot be told apart.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/Port21Script.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestLabels.h"
#include "support/ToolCase.h"
#include "support/ToolMessages.h"
#include "support/ToolRunner.h"
#include "support/posix/PrivateNetwork.h"

namespace varnel::test {
namespace {

constexpr const char* kTool = VARNEL_TOOL_PATH;
// The client's grace for a data connection from elsewhere (TIdFTP::ForeignDataGrace).
constexpr int kGraceMs = 2000;
// A run that must end promptly ends well before the grace; the runner's bound is well past both.
constexpr int kPromptMs = 1500;
constexpr int kRunnerBoundMs = 20000;

const std::string kForeign = "fd00:7661::2";
const std::string kOtherForeign = "fd00:7661::3";
const std::string kOpening = "150 Opening BINARY mode data connection\r\n";
const std::string kComplete = "226 Transfer complete\r\n";

// Up to "retr /x" as the tool runs it on IPv6; the next step answers it.
ScriptedFtpServer& UpToRetrieveOnIPv6(ScriptedFtpServer& s) {
  return UpToSyst(s)
      .Row("215 UNIX Type: L8\r\n", kEprtMask)
      .Row("200 EPRT command successful\r\n", "retr /x");
}

struct ForeignCase {
  ToolCase tool;
  // The least and the most the whole run may take, in ms.
  int atLeastMs;
  int atMostMs;
};

// One waits out the grace.
VARNEL_TEST_LABELS("ForeignIPv6DataAddress.*", "slow");

TEST(ForeignIPv6DataAddress, TheOnlyOneFromAnotherAddressGivesTheFileAndTwoFailTheStep) {
  // Made before any thread of the test: the scripted servers' threads and the tool run inside.
  const PrivateNetwork network({kForeign, kOtherForeign});
  const ForeignCase cases[] = {
      {{.name = "the data comes from another address, the 226 only after the grace",
        .script =
            [](ScriptedFtpServer& s) {
              UpToRetrieveOnIPv6(s)
                  .Send(kOpening)
                  .DataConnect("hello", DataOptions().From(kForeign))
                  .Pause(kGraceMs + 500)
                  .Row(kComplete, "Quit");
            },
        .out = kHello,
        .ipv6 = true},
       kGraceMs,
       kGraceMs + 500 + kPromptMs},
      {{.name = "two data connections from other addresses, then 226",
        .script =
            [](ScriptedFtpServer& s) {
              UpToRetrieveOnIPv6(s)
                  .Send(kOpening)
                  .DataConnect("hello", DataOptions().From(kForeign))
                  .DataConnect("other", DataOptions().From(kOtherForeign))
                  .Row(kComplete, "Quit");
            },
        .out = ErrorLines(kFileFailed),
        .ipv6 = true},
       0,
       kPromptMs},
  };
  for (const ForeignCase& c : cases) {
    SCOPED_TRACE(c.tool.name);
    ToolOptions options;
    options.boundMs = kRunnerBoundMs;
    const auto start = std::chrono::steady_clock::now();
    const PlayedCase played = Play(kTool, c.tool, options);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    EXPECT_EQ(played.url, "ftp://[::1]/x");
    Check(c.tool, played);
    EXPECT_GE(elapsed, c.atLeastMs);
    EXPECT_LT(elapsed, c.atMostMs);
  }
}

}  // namespace
}  // namespace varnel::test
