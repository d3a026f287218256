// The built tool against servers that fall silent, flood a reply or fail at any step. The TIMEOUT
// setting (whole seconds, in the [VARNEL] section) bounds every wait on the server, so each run
// ends by itself with the guarded step's message, well within the runner's bound; MAXTIME bounds
// the whole run; the caps on a reply keep the tool's memory small whatever the server sends.

#include <gtest/gtest.h>

#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "support/LoopbackAddress.h"
#include "support/Port21Script.h"
#include "support/ScriptedFtpServer.h"
#include "support/TemporaryDirectory.h"
#include "support/TestLabels.h"
#include "support/ToolCase.h"
#include "support/ToolMessages.h"
#include "support/ToolRunner.h"
#include "support/UnansweredAddress.h"

namespace varnel::test {
namespace {

constexpr const char* kTool = VARNEL_TOOL_PATH;

// A run bounded by TIMEOUT=1 or 2 ends within a few seconds; it is killed after this.
constexpr int kBoundMs = 5000;

// The settings file of a run whose every wait on the server is bounded by `seconds`.
std::string TimeoutSettings(int seconds) {
  return "[VARNEL]\r\nTIMEOUT=" + std::to_string(seconds) + "\r\n";
}

// The server outlasts the runner's bound, so that only the tool's own bound can end a wait that
// only the server could end.
ScriptBounds Patient() {
  ScriptBounds bounds;
  bounds.stepMs = 3 * kBoundMs;
  bounds.drainMs = 3 * kBoundMs;
  return bounds;
}

// Plays the cases side by side (each waits, most of the time), then checks each.
std::vector<PlayedCase> PlayAll(const std::vector<ToolCase>& cases, int boundMs) {
  ToolOptions options;
  options.boundMs = boundMs;
  std::vector<std::future<PlayedCase>> runs;
  for (const ToolCase& c : cases) {
    runs.push_back(std::async(std::launch::async,
                              [&c, &options] { return Play(kTool, c, options, Patient()); }));
  }
  std::vector<PlayedCase> played;
  for (auto& run : runs) played.push_back(run.get());
  return played;
}

const std::string kOpening = "150 Opening data connection\r\n";

// What a server sends slowly: `line` `count` times, one line every 300 ms.
ScriptedFtpServer& Dribble(ScriptedFtpServer& s, const std::string& line, int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += line;
  return s.Send(lines, Pieces(line.size(), 300000));
}

// These wait out the tool's bounds.
VARNEL_TEST_LABELS("VarnelBoundedWait.*", "slow");

TEST(VarnelBoundedWait, SilenceAtEveryStepEndsWithTheStepsMessage) {
  const std::string t1 = TimeoutSettings(1);
  const std::vector<ToolCase> cases = {
      {.name = "no greeting",
       .script = [](ScriptedFtpServer&) {},
       .out = ErrorLines(kConnectFailed),
       .settings = t1},
      {.name = "the greeting stops in the middle of its line",
       .script = [](ScriptedFtpServer& s) { s.Send("220 Scripted serv"); },
       .out = ErrorLines(kConnectFailed),
       .settings = t1},
      // Each line comes well within the bound, the reply never within it: the bound is on the
      // whole reply. The server still sends when the tool leaves.
      {.name = "a multi-line greeting, one line every 300 ms",
       .script = [](ScriptedFtpServer& s) { Dribble(s, "220-Still starting\r\n", 20); },
       .out = ErrorLines(kConnectFailed),
       .wire = false,
       .settings = t1},
      {.name = "user never answered",
       .script = [](ScriptedFtpServer& s) { UpToUser(s); },
       .out = ErrorLines(kConnectFailed),
       .settings = t1},
      {.name = "PORT never answered",
       .script =
           [](ScriptedFtpServer& s) {
             UpToSyst(s).Row("215 UNIX Type: L8\r\n", kPortMask).Expect("Quit");
           },
       .out = ErrorLines(kFileFailed),
       .settings = t1},
      {.name = "retr never answered",
       .script = [](ScriptedFtpServer& s) { UpToRetrieve(s).Expect("Quit"); },
       .out = ErrorLines(kFileFailed),
       .settings = t1},
      {.name = "150, then no data connection",
       .script = [](ScriptedFtpServer& s) { UpToRetrieve(s).Send(kOpening).Expect("Quit"); },
       .out = ErrorLines(kFileFailed),
       .settings = t1},
      {.name = "the data, then no 226",
       .script =
           [](ScriptedFtpServer& s) {
             UpToRetrieve(s).Send(kOpening).DataConnect("hello").Expect("Quit");
           },
       .out = ErrorLines(kFileFailed),
       .settings = t1},
      {.name = "a data connection that stays open and silent",
       .script =
           [](ScriptedFtpServer& s) {
             UpToRetrieve(s)
                 .Send(kOpening)
                 .DataConnect("hel", DataOptions().KeepOpen())
                 .Expect("Quit");
           },
       .out = ErrorLines(kFileFailed),
       .settings = t1},
      // Blank lines are skipped, but their time counts: the wait for the 226 ends on time.
      {.name = "426, then a blank line every 300 ms",
       .script =
           [](ScriptedFtpServer& s) {
             UpToRetrieve(s).Send(kOpening).DataConnect("hel").Send(
                 "426 Connection closed; transfer aborted\r\n");
             Dribble(s, "\r\n", 20);
           },
       .out = ErrorLines(kFileFailed),
       .wire = false,
       .settings = t1},
      // The failure reply begins while the tool waits for the data connection, and never ends.
      {.name = "425- and silence while the tool waits for the data connection",
       .script =
           [](ScriptedFtpServer& s) {
             UpToRetrieve(s)
                 .Send(kOpening)
                 .Send("425-Can't open data connection\r\n")
                 .Expect("Quit");
           },
       .out = ErrorLines(kFileFailed),
       .settings = t1},
      {.name = "CWD never answered",
       .script =
           [](ScriptedFtpServer& s) {
             UpToSyst(s).Row("215 UNIX Type: L8\r\n", "CWD /pub").Expect("Quit");
           },
       .out = ErrorLines(kChangeDirectoryFailed),
       .path = "/pub/",
       .settings = t1},
      // Not guarded: the top-level report, and no "Quit".
      {.name = "type A never answered",
       .script = [](ScriptedFtpServer& s) { UpToSyst(s).Row("215 UNIX Type: L8\r\n", "type A"); },
       .out = Report("EIdReadTimeout", "Read timed out."),
       .path = "/",
       .settings = t1,
       .exitCode = 1},
      {.name = "list never answered",
       .script =
           [](ScriptedFtpServer& s) {
             UpToSyst(s)
                 .Row("215 UNIX Type: L8\r\n", "type A")
                 .Row("200 Switching to ASCII mode\r\n", kPortMask)
                 .Row("200 PORT command successful\r\n", "list")
                 .Expect("Quit");
           },
       .out = ErrorLines(kListingFailed),
       .path = "/",
       .settings = t1},
  };
  const std::vector<PlayedCase> played = PlayAll(cases, kBoundMs);
  for (size_t i = 0; i < cases.size(); ++i) Check(cases[i], played[i]);
}

TEST(VarnelBoundedWait, UnansweredConnectEndsWithTheConnectMessage) {
  UnansweredAddress nobody;
  TemporaryDirectory folder;
  const std::string url = "ftp://" + nobody.Address() + "/x";
  ToolOptions options;
  options.boundMs = kBoundMs;
  const ToolRun run = RunTool(
      kTool, {"-i", folder.WriteFile("settings.ini", TimeoutSettings(1)), "-url", url}, options);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, ErrorLines(kConnectFailed, url));
}

// A value the tool does not take leaves the bound at 60 s: the run against a server that never
// greets is still waiting when the runner's bound ends it. A value it takes ends the run sooner.
TEST(VarnelBoundedWait, OnlyAWholeNumberOfSecondsInTheVarnelSectionIsTaken) {
  struct Case {
    const char* name;
    std::string settings;
    bool taken;
  };
  const Case cases[] = {
      {"1", "[VARNEL]\nTIMEOUT=1\n", true},
      // Section and key names without regard to case, blanks trimmed, quotes removed.
      {"2, lower-case names and blanks", "[varnel]\n timeout = 2 \n", true},
      {"1 in quotes", "[VARNEL]\nTIMEOUT=\"1\"\n", true},
      {"0", "[VARNEL]\nTIMEOUT=0\n", false},
      {"1.5", "[VARNEL]\nTIMEOUT=1.5\n", false},
      {"1x", "[VARNEL]\nTIMEOUT=1x\n", false},
      {"0x1", "[VARNEL]\nTIMEOUT=0x1\n", false},
      {"empty", "[VARNEL]\nTIMEOUT=\n", false},
      {"in another section", "[OTHER]\nTIMEOUT=1\n[VARNEL]\n", false},
  };
  std::vector<ToolCase> runs;
  for (const Case& c : cases) {
    runs.push_back({.name = c.name,
                    .script = [](ScriptedFtpServer&) {},
                    .out = ErrorLines(kConnectFailed),
                    .settings = c.settings});
  }
  // Past the largest value taken, well short of 60 s.
  const std::vector<PlayedCase> played = PlayAll(runs, 3500);
  for (size_t i = 0; i < runs.size(); ++i) {
    if (cases[i].taken) {
      Check(runs[i], played[i]);
    } else {
      SCOPED_TRACE(cases[i].name);
      EXPECT_TRUE(played[i].run.timedOut) << "the run ended: " << played[i].run.out;
      EXPECT_EQ(played[i].run.out, "");
    }
  }
}

// MAXTIME bounds the whole run. Each server here keeps within every wait's bound (TIMEOUT=1) and
// would hold the tool for 30 s; at 2 s the run ends with the step's message, nothing of what was
// received, and no word more to the server. A run done in time is untouched and logs out.
TEST(VarnelBoundedWait, MaxTimeEndsARunThatNoWaitsBoundEnds) {
  const std::string settings = "[VARNEL]\r\nTIMEOUT=1\r\nMAXTIME=2\r\n";
  const std::string bytes(100, 'x');
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "-rw-r--r-- 1 ftp ftp 5 Jan 01 00:00 f\r\n";
  const auto slowly = [](ScriptedFtpServer& s, const std::string& reply,
                         const std::string& command) { s.Pause(800).Send(reply).Expect(command); };
  const std::vector<ToolCase> cases = {
      {.name = "a file, a byte every 300 ms",
       .script =
           [&bytes](ScriptedFtpServer& s) {
             UpToRetrieve(s).Send(kOpening).DataConnect(bytes, DataOptions().InPieces(1, 300000));
           },
       .out = ErrorLines(kFileFailed),
       .wire = false,
       .settings = settings},
      {.name = "a listing, a third of a line every 100 ms",
       .script =
           [&lines](ScriptedFtpServer& s) {
             UpToSyst(s)
                 .Row("215 UNIX Type: L8\r\n", "type A")
                 .Row("200 Switching to ASCII mode\r\n", kPortMask)
                 .Row("200 PORT command successful\r\n", "list")
                 .Send(kOpening)
                 .DataConnect(lines, DataOptions().InPieces(13, 100000));
           },
       .out = ErrorLines(kListingFailed),
       .wire = false,
       .path = "/",
       .settings = settings},
      {.name = "every reply of the login 800 ms late",
       .script =
           [&slowly](ScriptedFtpServer& s) {
             s.Send("220 Scripted server ready\r\n").Expect("user anonymous");
             slowly(s, "331 Please specify the password\r\n", kPass);
             slowly(s, "230 Login successful\r\n", "type I");
             slowly(s, "200 Switching to Binary mode\r\n", "syst");
             slowly(s, "215 UNIX Type: L8\r\n", kPortMask);
           },
       .out = ErrorLines(kConnectFailed),
       .wire = false,
       .settings = settings},
      {.name = "a run done in time",
       .script = [](ScriptedFtpServer& s) { RetrieveHello(s); },
       .out = kHello,
       .settings = "[VARNEL]\r\nTIMEOUT=1\r\nMAXTIME=30\r\n"},
  };
  const std::vector<PlayedCase> played = PlayAll(cases, 4000);
  for (size_t i = 0; i < cases.size(); ++i) Check(cases[i], played[i]);
}

TEST(VarnelBoundedWait, ReplyFloodsEndPromptlyInBoundedMemory) {
  // Far more than the tool may hold; sent piece by piece, so the test process stays small.
  constexpr size_t kFlood = size_t{64} << 20;
  // The most the tool's peak resident memory may be: 32 MiB. A sanitizer build's tool takes some
  // 20 MiB of its own before it reads a byte (shadow memory, the allocator's quarantine); there
  // the 32 MiB count from what a run that reads nothing takes.
  long peakKiB = 32 * 1024;
#if defined(__SANITIZE_ADDRESS__)
  const ToolRun idle = RunTool(kTool, {});
  ASSERT_GT(idle.maxResidentKiB, 0);
  peakKiB += idle.maxResidentKiB;
#endif
  // Without a TIMEOUT key the bound is 60 s: only the caps on a reply can end these runs. Whether
  // the tool still logs out on a connection it gave up reading is not this test's concern.
  const std::vector<ToolCase> cases = {
      {.name = "endless 60 KiB lines in a multi-line greeting",
       .script =
           [](ScriptedFtpServer& s) {
             s.Flood("220-" + std::string(60 * 1024, 'x') + "\r\n", kFlood);
           },
       .out = ErrorLines(kConnectFailed)},
      {.name = "bytes without a line end while the tool waits for the data connection",
       .script = [](ScriptedFtpServer& s) { UpToRetrieve(s).Send(kOpening).Flood("x", kFlood); },
       .out = ErrorLines(kFileFailed),
       .wire = false},
      {.name = "blank lines while the tool waits for the data connection",
       .script = [](ScriptedFtpServer& s) { UpToRetrieve(s).Send(kOpening).Flood("\r\n", kFlood); },
       .out = ErrorLines(kFileFailed),
       .wire = false},
  };
  const std::vector<PlayedCase> played = PlayAll(cases, kBoundMs);
  for (size_t i = 0; i < cases.size(); ++i) {
    Check(cases[i], played[i]);
    SCOPED_TRACE(cases[i].name);
    // The child's peak counts the test process's pages until exec: only a test process smaller
    // than the bound lets the peak tell what the tool held.
    ASSERT_LT(played[i].run.forkResidentKiB, peakKiB);
    EXPECT_GT(played[i].run.maxResidentKiB, 0);
    EXPECT_LT(played[i].run.maxResidentKiB, peakKiB);
  }
}

// A run of the tool for every step, each failing at its own.
VARNEL_TEST_LABELS("VarnelFailAtStep.*", "slow");

// Fail at step N for a whole run: the server cuts the control or the data connection right after
// each step of a retrieve in turn, with an orderly close or a reset. TIMEOUT=2 bounds the one
// wait that only the tool's bound can end (the 226 after a data connection that was closed).
TEST(VarnelFailAtStep, EveryCutEndsWithTheStepsOutcome) {
  const std::string connect = ErrorLines(kConnectFailed);
  const std::string file = ErrorLines(kFileFailed);
  struct Row {
    // What the step does, for the trace; the first row is the accept, before any step.
    const char* step;
    // The output after a cut of the control connection.
    std::string out;
    // The output after a cut of the data connection; empty where none is open.
    std::string afterDataCut = {};
  };
  const Row rows[] = {
      {"accept", connect},      {"220 sent", connect},  {"user read", connect},
      {"331 sent", connect},    {"pass read", connect}, {"230 sent", connect},
      {"type I read", connect}, {"200 sent", connect},  {"syst read", connect},
      {"215 sent", file},       {"PORT read", file},    {"200 sent", file},
      {"retr read", file},      {"150 sent", file},     {"data sent", file, file},
      {"data closed", file},    {"226 sent", kHello},   {"Quit read", kHello},
  };
  const auto script = [](ScriptedFtpServer& s) {
    UpToRetrieve(s)
        .Send(kOpening)
        .DataConnect("hello", DataOptions().KeepOpen())
        .DataClose()
        .Send("226 Transfer complete\r\n")
        .Expect("Quit");
  };
  ToolOptions options;
  options.boundMs = kBoundMs;
  for (const CutKind kind :
       {CutKind::ControlClose, CutKind::ControlReset, CutKind::DataClose, CutKind::DataReset}) {
    const bool control = kind == CutKind::ControlClose || kind == CutKind::ControlReset;
    for (size_t step = 0; step < std::size(rows); ++step) {
      const std::string& out = control ? rows[step].out : rows[step].afterDataCut;
      if (out.empty()) continue;
      const std::string name = std::string(NameOf(kind)) + " after step " + std::to_string(step) +
                               " (" + rows[step].step + ")";
      const ToolCase c{.name = name.c_str(),
                       .script =
                           [&](ScriptedFtpServer& s) {
                             script(s);
                             ASSERT_EQ(s.StepCount() + 1, std::size(rows)) << "one row per step";
                             s.CutAfter(step, kind);
                           },
                       .out = out,
                       .wire = false,
                       .settings = TimeoutSettings(2)};
      PlayedCase played = Play(kTool, c, options, Patient());
      SCOPED_TRACE(name);
      // The tool's logout may meet the reset too, and the logout is not guarded: the report of
      // the socket error follows the step's lines (exit code 1). Where the tool has seen the reset
      // before, it always does; where the reset races with its "Quit", it may.
      const std::string lines = ExpectedOutput(out, played.url, played.run.out);
      const std::string report = lines + "EIdSocketError" + ReportHead(ToolProgramName());
      if (kind == CutKind::ControlReset && played.run.exitCode == 1 &&
          played.run.out.compare(0, report.size(), report) == 0) {
        played.run.out = lines;
        played.run.exitCode = 0;
      }
      Check(c, played);
      // Every step up to the cut ran as written.
      for (const std::string& line : played.transcript) EXPECT_NE(line.substr(0, 2), "!!") << line;
    }
  }
}

}  // namespace
}  // namespace varnel::test
