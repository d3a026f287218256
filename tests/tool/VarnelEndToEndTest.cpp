// The built tool against a scripted FTP server on port 21 of a loopback address of the test's
// own: every outcome's exact standard output, exit code and command transcript.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "varnel/runtime/LineWriter.h"
#include "support/LoopbackAddress.h"
#include "support/OutputPipe.h"
#include "support/Port21Script.h"
#include "support/ScriptedFtpServer.h"
#include "support/TemporaryDirectory.h"
#include "support/ToolMessages.h"
#include "support/ToolRunner.h"
#include "varnel/tool/Varnel.h"

namespace varnel::test {
namespace {

using namespace std::string_literals;

constexpr const char* kTool = VARNEL_TOOL_PATH;

// Stands in an expected output for the code location, which only the build knows.
const std::string kLocation = "${LOC}";

constexpr const char* kSyst = "215 UNIX Type: L8\r\n";
constexpr const char* kPortOk = "200 PORT command successful\r\n";
constexpr const char* kComplete = "226 Transfer complete\r\n";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Report(const std::string& className, const std::string& message) {
  return className + kReportHead + kLocation + kReportTail + message + "\r\n";
}

// Compares the tool's output with `expected`, in which kLocation must match eight upper-case
// hexadecimal digits.
void ExpectOutput(const std::string& actual, std::string expected) {
  const size_t at = expected.find(kLocation);
  if (at != std::string::npos && actual.size() >= at + 8) {
    const std::string digits = actual.substr(at, 8);
    EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    })) << digits;
    expected.replace(at, kLocation.size(), digits);
  }
  EXPECT_EQ(actual, expected);
}

void ExpectEnded(const ToolRun& run, int exitCode) {
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitCode, exitCode);
  EXPECT_EQ(run.err, "");
}

// One active transfer after the reply `before`: PORT, the command, 150, the data, the completion
// reply, and "Quit".
void Transfer(ScriptedFtpServer& s, const std::string& before, const std::string& command,
              const std::string& data, const std::string& completion = kComplete) {
  s.Row(before, kPortMask)
      .Row(kPortOk, command)
      .Send("150 Opening data connection\r\n")
      .DataConnect(data)
      .Row(completion, "Quit");
}

void List(ScriptedFtpServer& s, const std::string& before, const std::string& listing) {
  s.Row(before, "type A");
  Transfer(s, "200 Switching to ASCII mode\r\n", "list", listing);
}

struct OutcomeCase {
  const char* name;
  std::string path;
  std::function<void(ScriptedFtpServer&)> script;
  std::string out;
  int exitCode;
};

TEST(VarnelEndToEnd, EveryOutcomeWritesItsExactOutput) {
  const std::string listing = "-rw-r--r-- 1 ftp ftp 5 Jan 01 00:00 a.txt\r\n";
  const OutcomeCase cases[] = {
      {"file retrieved", "/x",
       [](ScriptedFtpServer& s) { Transfer(UpToSyst(s), kSyst, "retr /x", "hello"); },
       "aGVsbG8=\r\n", 0},
      {"empty file", "/empty",
       [](ScriptedFtpServer& s) { Transfer(UpToSyst(s), kSyst, "retr /empty", ""); }, "\r\n", 0},
      {"one byte 0x4D", "/pub/m",
       [](ScriptedFtpServer& s) { Transfer(UpToSyst(s), kSyst, "retr /pub/m", "M"); }, "TQ==\r\n",
       0},
      {"file not retrieved", "/x",
       [](ScriptedFtpServer& s) {
         UpToSyst(s)
             .Row(kSyst, kPortMask)
             .Row(kPortOk, "retr /x")
             .Row("550 No such file\r\n", "Quit");
       },
       ErrorLines(kFileFailed), 0},
      {"426 then 226: the file was cut short", "/x",
       [](ScriptedFtpServer& s) {
         Transfer(UpToSyst(s), kSyst, "retr /x", "hel",
                  "426 Connection closed; transfer aborted\r\n226 Closing data connection\r\n");
       },
       ErrorLines(kFileFailed), 0},
      {"listing of two lines at /", "/",
       [](ScriptedFtpServer& s) { List(UpToSyst(s), kSyst, "line1\r\nline2\r\n"); },
       "line1\r\nline2\r\n\r\n", 0},
      {"// changes no directory; LF-only lines", "//",
       [](ScriptedFtpServer& s) { List(UpToSyst(s), kSyst, "a\nb\n"); }, "a\r\nb\r\n\r\n", 0},
      {"/pub/ changes to /pub; empty listing", "/pub/",
       [](ScriptedFtpServer& s) {
         List(UpToSyst(s).Row(kSyst, "CWD /pub"), "250 Directory changed\r\n", "");
       },
       "\r\n", 0},
      {"/pub// changes to /pub/", "/pub//",
       [&listing](ScriptedFtpServer& s) {
         List(UpToSyst(s).Row(kSyst, "CWD /pub/"), "250 Directory changed\r\n", listing);
       },
       listing + "\r\n", 0},
      {"directory change failed", "/missing/",
       [](ScriptedFtpServer& s) {
         UpToSyst(s).Row(kSyst, "CWD /missing").Row("550 Failed to change directory\r\n", "Quit");
       },
       ErrorLines(kChangeDirectoryFailed), 0},
      {"listing failed", "/pub/",
       [](ScriptedFtpServer& s) {
         UpToSyst(s)
             .Row(kSyst, "CWD /pub")
             .Row("250 Directory changed\r\n", "type A")
             .Row("200 Switching to ASCII mode\r\n", kPortMask)
             .Row(kPortOk, "list")
             .Row("550 Permission denied\r\n", "Quit");
       },
       ErrorLines(kListingFailed), 0},
      {"login refused", "/x",
       [](ScriptedFtpServer& s) {
         s.Send("220 Scripted server ready\r\n")
             .Expect("user anonymous")
             .Row("331 Please specify the password\r\n",
                  std::string("pass ") + DefaultAnonymousPassword())
             .Send("530 Login incorrect.\r\n");
       },
       ErrorLines(kConnectFailed), 0},
      // Not guarded: the report, no listing and no "Quit".
      {"type A refused", "/",
       [](ScriptedFtpServer& s) {
         UpToSyst(s)
             .Row(kSyst, "type A")
             .Send("504 Command not implemented for that parameter\r\n");
       },
       Report("EIdProtocolReplyError", "504 Command not implemented for that parameter."), 1},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Port21Server peer;
    c.script(*peer.Server);
    peer.Server->Start();
    const std::string url = "ftp://" + peer.Address + c.path;
    const ToolRun run = RunTool(kTool, {"-url", url});
    ExpectEnded(run, c.exitCode);
    ExpectOutput(run.out, Replace(c.out, kUrl, url));
    EXPECT_EQ(MaskPortLines(peer.Server->Transcript()), peer.Server->Expected());
  }
}

TEST(VarnelEndToEnd, FailedConnectionWritesTheUrlLine) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string url;
  };
  const std::string nobody = RandomLoopbackAddress();
  const Case cases[] = {
      {"nothing listening", {"-url", "ftp://" + nobody + "/x"}, "ftp://" + nobody + "/x"},
      // An empty host name is refused by the socket layer.
      {"no arguments", {}, ""},
      {"no slash after the host", {"-url", "ftp://" + nobody}, "ftp://" + nobody},
      {"too short for a path", {"-url", "ftp:/"}, "ftp:/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = RunTool(kTool, c.arguments);
    ExpectEnded(run, 0);
    EXPECT_EQ(run.out, Replace(ErrorLines(kConnectFailed), kUrl, c.url));
  }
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
    Transfer(UpToSyst(*peer.Server), kSyst, c.command, "M");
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

// A user name or password holding CR, LF or NUL never puts a second command on the wire.
TEST(VarnelEndToEnd, LineBreakInCredentialsFailsTheLoginAndSendsNothingMore) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string settings;
    // Whether the server gets as far as "user anonymous".
    bool userSent;
  };
  const Case cases[] = {
      {"-p with CR LF", {"-p", "x\r\nDELE /f"}, "", true},
      {"settings password with a CR", {}, "[VARNEL]\nPASSWORD=x\rDELE /f\n", true},
      {"settings password with a NUL", {}, "[VARNEL]\nPASSWORD=x\0DELE /f\n"s, true},
      {"-u with LF", {"-u", "bob\nDELE /f"}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory folder;
    Port21Server peer;
    peer.Server->Send("220 Scripted server ready\r\n");
    if (c.userSent) {
      peer.Server->Expect("user anonymous").Send("331 Please specify the password\r\n");
    }
    peer.Server->Start();
    const std::string url = "ftp://" + peer.Address + "/x";
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"-url", url});
    if (!c.settings.empty()) {
      arguments.insert(arguments.end(), {"-i", folder.WriteFile("cr.ini", c.settings)});
    }
    const ToolRun run = RunTool(kTool, arguments);
    ExpectEnded(run, 0);
    EXPECT_EQ(run.out, Replace(ErrorLines(kConnectFailed), kUrl, url));
    EXPECT_EQ(peer.Server->Transcript(), peer.Server->Expected());
  }
}

// Standard output that cannot be written: the result line fails inside the file guard, its own
// message line fails too and escapes, and the report of that cannot be written either. The run
// ends with exit code 1, never by a signal, and without "Quit".
TEST(VarnelEndToEnd, UnwritableStandardOutputEndsWithExitCodeOne) {
  struct Case {
    const char* name;
    // Gives the descriptor to write to; none starts the tool with descriptor 1 closed.
    std::function<int()> open;
  };
  const Case cases[] = {
      {"/dev/full", [] { return open("/dev/full", O_WRONLY | O_CLOEXEC); }},
      {"pipe without a reader",
       [] {
         int fds[2];
         if (pipe2(fds, O_CLOEXEC) != 0) return -1;
         close(fds[0]);
         return fds[1];
       }},
      // The first socket the tool opens must not become its standard output.
      {"standard output closed", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Port21Server peer;
    UpToSyst(*peer.Server)
        .Row(kSyst, kPortMask)
        .Row(kPortOk, "retr /x")
        .Send("150 Opening data connection\r\n")
        .DataConnect("hello")
        .Send(kComplete);
    peer.Server->Start();
    const int sink = c.open ? c.open() : -1;
    ASSERT_TRUE(sink >= 0 || !c.open);
    ToolOptions options;
    options.stdoutFd = sink;
    options.closeStdout = !c.open;
    const ToolRun run = RunTool(kTool, {"-url", "ftp://" + peer.Address + "/x"}, options);
    if (sink >= 0) close(sink);
    ExpectEnded(run, 1);
    EXPECT_EQ(MaskPortLines(peer.Server->Transcript()), peer.Server->Expected());
  }
}

// A reader that takes one byte and goes away while the tool is still writing a long line.
TEST(VarnelEndToEnd, ReaderClosingEarlyEndsTheRunByItself) {
  std::string data(1 << 20, '\0');
  std::mt19937 random(5);
  for (char& byte : data) byte = static_cast<char>(random());
  Port21Server peer;
  UpToSyst(*peer.Server)
      .Row(kSyst, kPortMask)
      .Row(kPortOk, "retr /big")
      .Send("150 Opening data connection\r\n")
      .DataConnect(data)
      .Send(kComplete);
  peer.Server->Start();
  ToolOptions options;
  options.stdoutReadLimit = 1;
  const ToolRun run = RunTool(kTool, {"-url", "ftp://" + peer.Address + "/big"}, options);
  ExpectEnded(run, 1);
  // The first Base64 character: the top six bits of the first byte.
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  EXPECT_EQ(run.out, std::string(1, kAlphabet[static_cast<unsigned char>(data[0]) >> 2]));
  EXPECT_EQ(MaskPortLines(peer.Server->Transcript()), peer.Server->Expected());
}

// Exact wire transcripts of a named login from a settings file and of an option password.
TEST(VarnelEndToEnd, CredentialsReachTheWireAsGiven) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string settings;
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {"options", {"-u", "bob", "-p", "s3cret"}, "", "bob", "s3cret"},
      {"settings file", {}, "[varnel]\nuser = \"carol\"\npassword = 'c p'\n", "carol", "c p"},
      {"option wins over the settings file",
       {"-p", "mine"},
       "[VARNEL]\nUSER=carol\nPASSWORD=x\n",
       "carol",
       "mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory folder;
    Port21Server peer;
    peer.Server->Send("220 Scripted server ready\r\n")
        .Expect("user " + c.user)
        .Row("331 Please specify the password\r\n", "pass " + c.password)
        .Row("230 Login successful\r\n", "type I")
        .Row("200 Switching to Binary mode\r\n", "syst");
    Transfer(*peer.Server, kSyst, "retr /x", "hello");
    peer.Server->Start();
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"-url", "ftp://" + peer.Address + "/x"});
    if (!c.settings.empty()) {
      arguments.insert(arguments.begin(), {"-i", folder.WriteFile("login.ini", c.settings)});
    }
    const ToolRun run = RunTool(kTool, arguments);
    ExpectEnded(run, 0);
    EXPECT_EQ(run.out, "aGVsbG8=\r\n");
    EXPECT_EQ(MaskPortLines(peer.Server->Transcript()), peer.Server->Expected());
  }
}

}  // namespace
}  // namespace varnel::test
