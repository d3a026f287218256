// The built tool against a scripted FTP server on port 21 of a loopback address of the test's
// own, or against nobody: every outcome of the table of cases (tool/VarnelToolCases.h) with its
// exact standard output, exit code and command transcript, and what an unwritable standard output
// makes of a run.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/OutputSink.h"
#include "support/Port21Script.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestBytes.h"
#include "support/TestLabels.h"
#include "support/ToolCase.h"
#include "support/ToolCommand.h"
#include "tool/VarnelToolCases.h"
#include "varnel/runtime/LineWriter.h"
#include "varnel/tool/Varnel.h"

namespace varnel::test {
namespace {

constexpr const char* kTool = VARNEL_TOOL_PATH;

// The table's cases that need no real server, by their place in the table. The tool is the one
// ToolCommand::FromEnvironment names: scripts/valgrind-e2e.sh and scripts/windows-e2e.sh run
// this suite with another.
class VarnelToolCase : public ::testing::TestWithParam<std::size_t> {};

TEST_P(VarnelToolCase, Run) {
  const ToolCase& c = VarnelToolCases()[GetParam()];
  Check(c, Play(ToolCommand::FromEnvironment(), c, {}));
}

std::vector<std::size_t> CasesWithoutRealServer() {
  std::vector<std::size_t> places;
  for (std::size_t i = 0; i < VarnelToolCases().size(); ++i) {
    if (VarnelToolCases()[i].peer != ToolPeer::Real) places.push_back(i);
  }
  return places;
}

std::string CaseName(const ::testing::TestParamInfo<std::size_t>& place) {
  return TestName(VarnelToolCases()[place.param]);
}

INSTANTIATE_TEST_SUITE_P(Table, VarnelToolCase, ::testing::ValuesIn(CasesWithoutRealServer()),
                         CaseName);

// The IPv6 cases serve on port 21 of ::1, which exists once: ctest runs them one at a time.
VARNEL_TEST_LABELS("Table/VarnelToolCase.Run/IPv6*", "ipv6");

// The label goes by the test's name: a case on ::1 whose name did not say so would run beside
// another, and one on IPv4 named so would wait for nothing.
TEST(VarnelToolCases, ThoseOnIPv6AndOnlyThoseAreNamedForTheLabel) {
  for (const ToolCase& c : VarnelToolCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TestName(c).rfind("IPv6", 0) == 0, c.ipv6);
  }
}

constexpr const char* kSyst = "215 UNIX Type: L8\r\n";
constexpr const char* kPortOk = "200 PORT command successful\r\n";

// Retrieves /x (or `path`), whose data is `data`; the server expects no "Quit", which a run that
// cannot write its output never sends.
ToolCase RetrieveWithoutQuit(const char* name, const std::string& data, const std::string& out,
                             const std::string& path = "/x") {
  return {.name = name,
          .script =
              [data, path](ScriptedFtpServer& s) {
                UpToSyst(s)
                    .Row(kSyst, kPortMask)
                    .Row(kPortOk, "retr " + path)
                    .Send("150 Opening data connection\r\n")
                    .DataConnect(data)
                    .Send("226 Transfer complete\r\n");
              },
          .out = out,
          .path = path,
          .exitCode = 1};
}

// Paths that the binary cannot take to a server, since their URLs leave the host name empty: the
// fetch step runs in process with the client pointed at the scripted server.
TEST(VarnelFetchStep, PathWithoutFinalSlashIsRetrievedAsAFile) {
  struct Case {
    const char* name;
    std::string url;
    std::string command;
  };
  const Case cases[] = {
      {"empty path", "ftp:/", "retr "},
      {"no slash after the host", "ftp://pub", "retr pub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Port21Server peer;
    UpToSyst(*peer.Server)
        .Row(kSyst, kPortMask)
        .Row(kPortOk, c.command)
        .Send("150 Opening data connection\r\n")
        .DataConnect("M")
        .Row("226 Transfer complete\r\n", "Quit");
    peer.Server->Start();
    std::string program = "varnel", option = "-url", url = c.url;
    char* argv[] = {program.data(), option.data(), url.data(), nullptr};
    OutputPipe output;
    TLineWriter writer(output.WriteFd());
    TVarnel run(3, argv, writer);
    run.ReadSettingsFiles();
    run.ReadOptions();
    run.ApplyDefaults();
    run.SplitUrl();
    ASSERT_EQ(run.HostName(), "");
    run.Client().SetHost(peer.Address);
    run.Client().ConnectAndLogin(true);
    EXPECT_EQ(run.Fetch(), TFetchOutcome::GoOn);
    run.Client().LogOut();
    EXPECT_EQ(output.Written(), "TQ==\r\n");
    EXPECT_EQ(MaskPortLines(peer.Server->Transcript()), peer.Server->Expected());
  }
}

// Standard output that cannot be written: the result line fails inside the file guard, its own
// message line fails too and escapes, and the report of that cannot be written either. The run
// ends with exit code 1, never by a signal, and without "Quit".
TEST(VarnelEndToEnd, UnwritableStandardOutputEndsWithExitCodeOne) {
  struct Case {
    const char* name;
    UnwritableOutput::Kind sink;
  };
  const Case cases[] = {
      {"/dev/full", UnwritableOutput::Kind::DevFull},
      {"pipe without a reader", UnwritableOutput::Kind::PipeWithoutReader},
      // The first socket the tool opens must not become its standard output.
      {"standard output closed", UnwritableOutput::Kind::Closed},
  };
  for (const Case& c : cases) {
    const UnwritableOutput sink(c.sink);
    // Nothing comes back through a sink the runner does not read.
    const ToolCase run = RetrieveWithoutQuit(c.name, "hello", "");
    Check(run, Play(kTool, run, sink.Apply({})));
  }
}

// A reader that takes one byte and goes away while the tool is still writing a long line.
TEST(VarnelEndToEnd, ReaderClosingEarlyEndsTheRunByItself) {
  const std::string data = RandomBytes(1 << 20, 5);
  const UnwritableOutput sink(UnwritableOutput::Kind::ReaderTakingOneByte);
  // The one byte read: the first Base64 character.
  const ToolCase run =
      RetrieveWithoutQuit("reader taking one byte", data, Base64Line(data).substr(0, 1), "/big");
  Check(run, Play(kTool, run, sink.Apply({})));
}

// Files large enough for a team of threads to encode them, each freeing the bytes it has encoded
// as it goes: the line is still exactly the file's, whether the block was set aside for the size
// the server announced or grew as the bytes came, and whatever the last group holds.
TEST(VarnelEndToEnd, LargeFilesAreEncodedWhole) {
  struct Case {
    const char* name;
    int64_t size;
    bool announced;
  };
  const Case cases[] = {
      {"9 MiB and two bytes, size announced", (int64_t{9} << 20) + 2, true},
      {"12 MiB and one byte, no size announced", (int64_t{12} << 20) + 1, false},
  };
  for (const Case& c : cases) {
    const std::string data = RandomBytes(static_cast<size_t>(c.size), 9);
    const std::string opening = c.announced ? "150 Opening BINARY mode data connection for /big (" +
                                                  std::to_string(c.size) + " bytes).\r\n"
                                            : "150 Opening data connection\r\n";
    const ToolCase run = {.name = c.name,
                          .script =
                              [&data, &opening](ScriptedFtpServer& s) {
                                UpToSyst(s)
                                    .Row(kSyst, kPortMask)
                                    .Row(kPortOk, "retr /big")
                                    .Send(opening)
                                    .DataConnect(data)
                                    .Row("226 Transfer complete\r\n", "Quit");
                              },
                          .out = Base64Line(data),
                          .path = "/big"};
    Check(run, Play(kTool, run, {}));
  }
}

}  // namespace
}  // namespace varnel::test
