// The built tool against scripted servers that break the reply framing, answer with odd codes, or
// fail in the middle of the login or of the transfer. Every case ends with exit code 0 and one of
// the tool's outcomes, within a bound, and nothing on standard error.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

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

using namespace std::string_literals;

constexpr const char* kTool = VARNEL_TOOL_PATH;

// A case whose run ends within a few seconds is killed after this.
constexpr int kQuickBoundMs = 20000;
// The tool waits at most 60 s (the client's transfer bound) for what only the server can end; a
// case that runs into that bound is killed after this.
constexpr int kTransferBoundCaseMs = 100000;

std::string BannerOfLines(int count) {
  std::string banner;
  for (int i = 1; i < count; ++i) banner += "220-Banner line " + std::to_string(i) + "\r\n";
  return banner + "220 Scripted server ready";
}

using HostileCase = ToolCase;

PlayedCase PlayWithin(const HostileCase& c, int boundMs, const ScriptBounds& bounds = {}) {
  ToolOptions options;
  options.boundMs = boundMs;
  return Play(kTool, c, options, bounds);
}

// Each runs the built tool, some against servers that stall until a bound runs out.
VARNEL_TEST_LABELS("HostileServer.*", "slow");

TEST(HostileServer, BrokenFramingOddCodesAndCutLoginsEndWithAnOutcome) {
  const HostileCase cases[] = {
      // Framing.
      {"LF only", [](ScriptedFtpServer& s) { RetrieveHello(s, Replies().End("\n")); }, kHello},
      {"CR CR LF", [](ScriptedFtpServer& s) { RetrieveHello(s, Replies().End("\r\r\n")); }, kHello},
      {"blank and white-space lines after every reply",
       [](ScriptedFtpServer& s) { RetrieveHello(s, Replies().End("\r\n\r\n \t\r\n\n")); }, kHello},
      {"one byte per send", [](ScriptedFtpServer& s) { RetrieveHello(s, Replies().InPieces(1)); },
       kHello},
      // Each is read when its command has gone out.
      {"several replies in one send",
       [](ScriptedFtpServer& s) {
         UpToUser(s)
             .Send("331 Password\r\n230 Logged in\r\n200 Binary\r\n215 UNIX Type: L8\r\n")
             .Expect(kPass)
             .Expect("type I")
             .Expect("syst")
             .Expect(kPortMask)
             .Row("200 PORT command successful\r\n", "retr /x")
             .Send("150 Opening data connection\r\n")
             .DataConnect("hello")
             .Row("226 Transfer complete\r\n", "Quit");
       },
       kHello},
      // Past the 64 KiB line cap the login fails (read whole, the greeting would pass); the
      // server may still be sending then.
      {"a reply line of 1 MiB",
       [](ScriptedFtpServer& s) {
         RetrieveHello(s, Replies().Greeting("220 " + std::string(1 << 20, 'x')));
       },
       ErrorLines(kConnectFailed), false},
      {"a multi-line greeting of 10,000 lines",
       [](ScriptedFtpServer& s) { RetrieveHello(s, Replies().Greeting(BannerOfLines(10000))); },
       kHello},
      {"a NUL inside the greeting and the syst reply",
       [](ScriptedFtpServer& s) {
         RetrieveHello(s, Replies().Greeting("220 Scripted\0server"s).Syst("215 UNIX\0Type: L8"s));
       },
       kHello},
      // Odd codes.
      {"999 to retr", [](ScriptedFtpServer& s) { UpToRetrieve(s).Row("999 Odd code\r\n", "Quit"); },
       ErrorLines(kFileFailed)},
      {"199 to user", [](ScriptedFtpServer& s) { UpToUser(s).Send("199 Odd code\r\n"); },
       ErrorLines(kConnectFailed)},
      // The code is the first three characters: 220.
      {"2201 x as the greeting",
       [](ScriptedFtpServer& s) { RetrieveHello(s, Replies().Greeting("2201 x")); }, kHello},
      {"+OK to pass",
       [](ScriptedFtpServer& s) {
         UpToUser(s).Row("331 Please specify the password\r\n", kPass).Send("+OK\r\n");
       },
       ErrorLines(kConnectFailed)},
      {"a bare 215 to syst", [](ScriptedFtpServer& s) { RetrieveHello(s, Replies().Syst("215")); },
       kHello},
      // Logins cut short.
      {"421, then the server closes",
       [](ScriptedFtpServer& s) { s.Send("421 Too many users\r\n").CloseControl(); },
       ErrorLines(kConnectFailed)},
      {"the server closes right after the greeting",
       [](ScriptedFtpServer& s) {
         s.Send("220 Scripted server ready\r\n").CloseControl().Expect("user anonymous");
       },
       ErrorLines(kConnectFailed)},
      {"the server closes in the middle of a reply line",
       [](ScriptedFtpServer& s) { UpToUser(s).Send("331 Please spec").CloseControl(); },
       ErrorLines(kConnectFailed)},
  };
  for (const HostileCase& c : cases) Check(c, PlayWithin(c, kQuickBoundMs));
}

TEST(HostileServer, BrokenTransfersEndWithTheirOutcome) {
  const HostileCase cases[] = {
      // The server says it has sent the data before any data connection came: the step fails at
      // once (ForeignDataAddressTest.cpp checks how soon).
      {"150 and 226 in one send before any data",
       [](ScriptedFtpServer& s) {
         UpToRetrieve(s)
             .Send("150 Opening data connection\r\n226 Transfer complete\r\n")
             .Expect("Quit");
       },
       ErrorLines(kFileFailed)},
      {"retr answered 425",
       [](ScriptedFtpServer& s) {
         UpToRetrieve(s).Row("425 Can't open data connection\r\n", "Quit");
       },
       ErrorLines(kFileFailed)},
      {"retr answered 450",
       [](ScriptedFtpServer& s) { UpToRetrieve(s).Row("450 File unavailable\r\n", "Quit"); },
       ErrorLines(kFileFailed)},
      // The connection is gone, so there is nothing to log out of.
      {"150, then the server closes the control connection",
       [](ScriptedFtpServer& s) {
         UpToRetrieve(s).Send("150 Opening data connection\r\n").CloseControl();
       },
       ErrorLines(kFileFailed)},
      {"150, then 425 while the tool waits for the data connection",
       [](ScriptedFtpServer& s) {
         UpToRetrieve(s)
             .Send("150 Opening data connection\r\n")
             .Pause(300)
             .Send("425 Can't open data connection\r\n")
             .Expect("Quit");
       },
       ErrorLines(kFileFailed)},
      {"the data connection is reset halfway",
       [](ScriptedFtpServer& s) {
         UpToRetrieve(s)
             .Send("150 Opening data connection\r\n")
             .DataConnect(std::string(65536, 'h'), DataOptions().Reset())
             .Expect("Quit");
       },
       ErrorLines(kFileFailed)},
      {"the data in 1-byte pieces",
       [](ScriptedFtpServer& s) {
         UpToRetrieve(s)
             .Send("150 Opening data connection\r\n")
             .DataConnect("hello, world", DataOptions().InPieces(1))
             .Row("226 Transfer complete\r\n", "Quit");
       },
       "aGVsbG8sIHdvcmxk\r\n"},
      {"426, then 550 instead of 226",
       [](ScriptedFtpServer& s) {
         UpToRetrieve(s)
             .Send("150 Opening data connection\r\n")
             .DataConnect("hel")
             .Row("426 Connection closed; transfer aborted\r\n550 Failed\r\n", "Quit");
       },
       ErrorLines(kFileFailed)},
      // Another host's connection is held unread, and the server's own, which comes within the
      // grace, is the one read.
      {"another host connects for the data first",
       [](ScriptedFtpServer& s) {
         std::string foreign;
         do {
           foreign = RandomLoopbackAddress();
         } while (foreign == s.Address());
         UpToRetrieve(s)
             .Send("150 Opening data connection\r\n")
             .DataConnect("intruder", DataOptions().From(foreign))
             .Pause(100)
             .DataConnect("hello")
             .Row("226 Transfer complete\r\n", "Quit");
       },
       kHello},
      // Both wait in the listener's queue when the 150 comes; only the first is read.
      {"the server connects for the data twice",
       [](ScriptedFtpServer& s) {
         UpToRetrieve(s)
             .DataConnect("hello")
             .DataConnect("other")
             .Send("150 Opening data connection\r\n")
             .Row("226 Transfer complete\r\n", "Quit");
       },
       kHello},
  };
  for (const HostileCase& c : cases) Check(c, PlayWithin(c, kQuickBoundMs));
}

// Waits that only the server could end and never does: the client's 60 s transfer bound ends each.
// The cases run side by side, so the test takes one bound, not two.
TEST(HostileServer, ServerThatFallsSilentMidTransferIsEndedByTheTransferBound) {
  const HostileCase cases[] = {
      {"150, then silence (no data connection)",
       [](ScriptedFtpServer& s) {
         UpToRetrieve(s).Send("150 Opening data connection\r\n").Expect("Quit");
       },
       ErrorLines(kFileFailed)},
      {"a lone 426 (no 226 after it)",
       [](ScriptedFtpServer& s) {
         UpToRetrieve(s)
             .Send("150 Opening data connection\r\n")
             .DataConnect("hel")
             .Send("426 Connection closed; transfer aborted\r\n")
             .Expect("Quit");
       },
       ErrorLines(kFileFailed)},
  };
  ScriptBounds patient;
  patient.stepMs = kTransferBoundCaseMs;
  std::vector<std::future<PlayedCase>> runs;
  for (const HostileCase& c : cases) {
    runs.push_back(std::async(std::launch::async, [&c, &patient] {
      return PlayWithin(c, kTransferBoundCaseMs, patient);
    }));
  }
  for (size_t i = 0; i < runs.size(); ++i) Check(cases[i], runs[i].get());
}

}  // namespace
}  // namespace varnel::test
