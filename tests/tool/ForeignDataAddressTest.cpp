// The built tool against servers whose active-mode data connection comes from another address
// than the one the tool reached them on, as some servers do on a machine with several addresses.
// The one connection from elsewhere is taken, at once when the server's completion reply says the
// data has been sent; two cannot be told apart, and a completion reply with no connection at all
// fails the step at once, not when TIMEOUT runs out.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/LoopbackAddress.h"
#include "support/Port21Script.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestLabels.h"
#include "support/ToolCase.h"
#include "support/ToolMessages.h"
#include "support/ToolRunner.h"
#include "varnel/tool/Varnel.h"

namespace varnel::test {
namespace {

constexpr const char* kTool = VARNEL_TOOL_PATH;
// The client's grace for a data connection from elsewhere (TIdFTP::ForeignDataGrace).
constexpr int kGraceMs = 2000;
// A run that must end promptly ends well before the grace; a run that waits out the grace ends
// well before TIMEOUT (60 s), after which the runner kills the tool.
constexpr int kPromptMs = 1500;
constexpr int kRunnerBoundMs = 20000;

const std::string kOpening = "150 Opening BINARY mode data connection\r\n";
const std::string kComplete = "226 Transfer complete\r\n";

// A loopback address other than the server's and than those given in `besides`.
std::string Elsewhere(const ScriptedFtpServer& s, const std::string& besides = "") {
  std::string address;
  do {
    address = RandomLoopbackAddress();
  } while (address == s.Address() || address == besides);
  return address;
}

struct ForeignCase {
  ToolCase tool;
  // The least and the most the whole run may take, in ms.
  int atLeastMs;
  int atMostMs;
};

void PlayAndCheck(const ForeignCase& c) {
  ToolOptions options;
  options.boundMs = kRunnerBoundMs;
  const auto start = std::chrono::steady_clock::now();
  const PlayedCase played = Play(kTool, c.tool, options);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  Check(c.tool, played);
  SCOPED_TRACE(c.tool.name);
  EXPECT_GE(elapsed, c.atLeastMs);
  EXPECT_LT(elapsed, c.atMostMs);
}

// Each runs the built tool; one waits out the grace.
VARNEL_TEST_LABELS("ForeignDataAddress.*", "slow");

TEST(ForeignDataAddress, TheOnlyDataConnectionFromAnotherAddressGivesTheFile) {
  const ForeignCase cases[] = {
      // A server that does not bind its data connection, on loopback: control on 127.x.y.z, data
      // from 127.0.0.1.
      {{"the data comes from 127.0.0.1, then 226",
        [](ScriptedFtpServer& s) {
          UpToRetrieve(s)
              .Send(kOpening)
              .DataConnect("hello", DataOptions().From("127.0.0.1"))
              .Row(kComplete, "Quit");
        },
        kHello},
       0, kPromptMs},
      {{"the data comes from another address, the 226 only after the grace",
        [](ScriptedFtpServer& s) {
          UpToRetrieve(s)
              .Send(kOpening)
              .DataConnect("hello", DataOptions().From(Elsewhere(s)))
              .Pause(kGraceMs + 500)
              .Row(kComplete, "Quit");
        },
        kHello},
       kGraceMs, kGraceMs + 500 + kPromptMs},
  };
  for (const ForeignCase& c : cases) PlayAndCheck(c);
}

TEST(ForeignDataAddress, NoUsableDataConnectionFailsTheStepAtOnce) {
  const ForeignCase cases[] = {
      {{"two data connections from other addresses, then 226",
        [](ScriptedFtpServer& s) {
          const std::string first = Elsewhere(s);
          UpToRetrieve(s)
              .Send(kOpening)
              .DataConnect("hello", DataOptions().From(first))
              .DataConnect("other", DataOptions().From(Elsewhere(s, first)))
              .Row(kComplete, "Quit");
        },
        ErrorLines(kFileFailed)},
       0, kPromptMs},
      {{"150 and 226 with no data connection",
        [](ScriptedFtpServer& s) { UpToRetrieve(s).Row(kOpening + kComplete, "Quit"); },
        ErrorLines(kFileFailed)},
       0, kPromptMs},
  };
  for (const ForeignCase& c : cases) PlayAndCheck(c);
}

}  // namespace
}  // namespace varnel::test
