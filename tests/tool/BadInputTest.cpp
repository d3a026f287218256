// The built tool given careless input: huge or binary arguments and URLs, settings files that are
// directories, FIFOs, unreadable, huge or endless, and a standard output that cannot be written.
// Each run ends with its outcome within a bound, never by a signal, and reads no unbounded data.

#include "tool/BadInputTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/LoopbackAddress.h"
#include "support/OutputSink.h"
#include "support/Port21Script.h"
#include "support/RefusingAddress.h"
#include "support/ScriptedFtpServer.h"
#include "support/TemporaryDirectory.h"
#include "support/TestLabels.h"
#include "support/ToolMessages.h"
#include "support/ToolRunner.h"
#include "varnel/tool/Varnel.h"

namespace varnel::test {
namespace {

using namespace std::string_literals;

constexpr const char* kTool = VARNEL_TOOL_PATH;
// The most the tool's peak resident memory may exceed the test process's share that it starts
// with: far below the 100 MiB the largest input offers, far above what the tool needs (settings
// files are read up to 4 MiB), in a sanitizer build too.
constexpr long kPeakMemoryGrowthKiB = 64 * 1024;

// A file of `size` bytes, all zero but `text` written at `offset`; the zeros are a hole on disk
// where the file system has holes.
std::string SparseFile(const std::string& path, int64_t size, int64_t offset,
                       const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  std::error_code error;
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size), error);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(offset);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  if (error || !file) throw std::runtime_error("cannot write " + path);
  return path;
}

// Runs the built tool on many inputs, some of 100 MiB.
VARNEL_TEST_LABELS("VarnelBadInput.EachEndsPromptlyWithItsOutcomeAndBoundedMemory", "slow");

TEST(VarnelBadInput, EachEndsPromptlyWithItsOutcomeAndBoundedMemory) {
  const std::string binaryPath = "/bin\x01\x1f\x7f\x80\xfe\xff name";
  const int64_t hundredMiB = int64_t{100} << 20;
  const InputCase cases[] = {
      // Only the first 512 characters after the scheme are split; the URL line quotes it whole.
      {"a URL of tens of thousands of characters",
       [](Scene& scene) {
         const std::string url = scene.Server("/");
         return std::vector<std::string>{"-url", url + std::string(kLongUrl - url.size(), 'f')};
       },
       [](Scene& scene, ScriptedFtpServer& s) {
         UpToPort(s)
             .Row(kPortOk, "retr /" + std::string(512 - scene.peer.Address.size() - 1, 'f'))
             .Row("550 No such file\r\n", "Quit");
       },
       [](const Scene& scene) {
         const std::string url = scene.Server("/");
         return ErrorLines(kFileFailed, url + std::string(kLongUrl - url.size(), 'f'));
       }},
      {"binary bytes in the URL",
       [&](Scene& scene) {
         return std::vector<std::string>{"-url", scene.Server(binaryPath)};
       },
       [&](Scene&, ScriptedFtpServer& s) {
         UpToPort(s).Row(kPortOk, "retr " + binaryPath).Row("550 No such file\r\n", "Quit");
       },
       [&](const Scene& scene) { return ErrorLines(kFileFailed, scene.Server(binaryPath)); }},
      // A path that would put a second command on the wire is never sent.
      {"a line feed in the URL's path",
       [](Scene& scene) {
         return std::vector<std::string>{"-url", scene.Server("/a\nDELE b")};
       },
       [](Scene&, ScriptedFtpServer& s) { UpToSyst(s).Row(kSyst, "Quit"); },
       [](const Scene& scene) { return ErrorLines(kFileFailed, scene.Server("/a\nDELE b")); }},
      {"binary bytes in a settings file",
       [](Scene& scene) {
         const std::string text = "\xff\xfe\0junk\r\n[VARNEL]\r\nURL="s +
                                  scene.Server("/b\x80\xff\x01n") +
                                  "\r\nUSER=\x81\x82\r\nPASSWORD=\xfe\x01\x7f\r\n";
         return std::vector<std::string>{"-i", scene.folder.WriteFile("binary.ini", text)};
       },
       [](Scene&, ScriptedFtpServer& s) {
         s.Send("220 Scripted server ready\r\n")
             .Expect("user \x81\x82")
             .Row("331 Please specify the password\r\n", "pass \xfe\x01\x7f")
             .Row("230 Login successful\r\n", "type I")
             .Row("200 Switching to Binary mode\r\n", "syst")
             .Row(kSyst, kPortMask)
             .Row(kPortOk, "retr /b\x80\xff\x01n")
             .Row("550 No such file\r\n", "Quit");
       },
       [](const Scene& scene) { return ErrorLines(kFileFailed, scene.Server("/b\x80\xff\x01n")); }},
      {"a NUL in the settings file's URL",
       [](Scene& scene) {
         const std::string text = "[VARNEL]\nURL=" + scene.Server("/a\0b"s) + "\n";
         // Not "nul.ini": on Windows that name, whatever follows the dot, is the NUL device.
         return std::vector<std::string>{"-i", scene.folder.WriteFile("zero-byte.ini", text)};
       },
       [](Scene&, ScriptedFtpServer& s) { UpToSyst(s).Row(kSyst, "Quit"); },
       [](const Scene& scene) { return ErrorLines(kFileFailed, scene.Server("/a\0b"s)); }},
      // The mark is no part of the first line: the section is found, and with it the URL.
      {"a settings file that starts with a UTF-8 byte-order mark",
       [](Scene& scene) {
         const std::string text = "\xEF\xBB\xBF[VARNEL]\r\nURL=" + scene.Nobody("/bom") + "\r\n";
         return std::vector<std::string>{"-i", scene.folder.WriteFile("bom.ini", text)};
       },
       nullptr,
       [](const Scene& scene) { return ErrorLines(kConnectFailed, scene.Nobody("/bom")); }},
      // Had the directory been read as an empty file, the URL would have fallen back to empty.
      {"a settings file that is a directory",
       [](Scene& scene) {
         return std::vector<std::string>{
             "-i",
             scene.folder.WriteFile("first.ini", "[VARNEL]\nURL=" + scene.Nobody("/d") + "\n"),
             "-i", scene.folder.MakeFolder("folder.ini")};
       },
       nullptr, [](const Scene& scene) { return ErrorLines(kConnectFailed, scene.Nobody("/d")); }},
      {"a settings file of 100 MiB, the key at its start",
       [&](Scene& scene) {
         const std::string text = "[VARNEL]\nURL=" + scene.Nobody("/early") + "\n";
         return std::vector<std::string>{
             "-i", SparseFile(scene.folder.Path() + "/early.ini", hundredMiB, 0, text)};
       },
       nullptr,
       [](const Scene& scene) { return ErrorLines(kConnectFailed, scene.Nobody("/early")); }},
      // Past the first 4 MiB nothing is read: the file has no URL key then.
      {"a settings file of 100 MiB, the key at its end",
       [&](Scene& scene) {
         const std::string text = "\n[VARNEL]\nURL=" + scene.Nobody("/late") + "\n";
         return std::vector<std::string>{
             "-i", SparseFile(scene.folder.Path() + "/late.ini", hundredMiB,
                              hundredMiB - static_cast<int64_t>(text.size()), text)};
       },
       nullptr, [](const Scene&) { return ErrorLines(kConnectFailed, ""); }},
  };
  // Then those of what only this system has (posix/, windows/BadInputTest.cpp).
  std::vector<InputCase> all(std::begin(cases), std::end(cases));
  for (InputCase& c : SystemInputCases()) all.push_back(std::move(c));
  for (const InputCase& c : all) {
    SCOPED_TRACE(c.name);
    Scene scene;
    const std::vector<std::string> arguments = c.arguments(scene);
    if (c.script) {
      c.script(scene, *scene.peer.Server);
      scene.peer.Server->Start();
    }
    ToolOptions options;
    options.boundMs = kBoundMs;
    const ToolRun run = RunTool(kTool, arguments, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, c.out(scene));
    EXPECT_GT(run.maxResidentKiB, 0);
    EXPECT_LT(run.maxResidentKiB, std::max(run.forkResidentKiB, 0L) + kPeakMemoryGrowthKiB);
    if (c.script) {
      EXPECT_EQ(MaskPortLines(scene.peer.Server->Transcript()), scene.peer.Server->Expected());
    }
  }
}

struct OutputCase {
  const char* name;
  // Where the tool's standard output goes.
  UnwritableOutput::Kind sink;
  // The path in the URL, and the scripted server's steps; none: the URL names an address that
  // refuses.
  std::string path;
  std::function<void(ScriptedFtpServer&)> script;
  // What the reader that takes one byte gets.
  std::string out;
};

void ListingOf(ScriptedFtpServer& s, const std::string& listing) {
  UpToSyst(s)
      .Row(kSyst, "type A")
      .Row("200 Switching to ASCII mode\r\n", kPortMask)
      .Row(kPortOk, "list")
      .Send("150 Here comes the directory listing\r\n")
      .DataConnect(listing)
      .Send("226 Directory send OK\r\n");
}

// The failed write of a result or message line is caught by its guard, whose own message line
// fails too and escapes; the report of that cannot be written either. The run ends with exit code
// 1, without "Quit", and never by a signal.
TEST(VarnelBadOutput, UnwritableStandardOutputEndsWithExitCodeOne) {
  std::string bigListing;
  for (int i = 0; bigListing.size() < (size_t{1} << 20); ++i) {
    bigListing += "-rw-r--r-- 1 ftp ftp 5 Jan 01 00:00 file" + std::to_string(i) + "\r\n";
  }
  const OutputCase cases[] = {
      {"/dev/full, the connection refused", UnwritableOutput::Kind::DevFull, "/x", nullptr, ""},
      {"standard output closed, the connection refused", UnwritableOutput::Kind::Closed, "/x",
       nullptr, ""},
      {"/dev/full, the file not retrieved", UnwritableOutput::Kind::DevFull, "/x",
       [](ScriptedFtpServer& s) {
         UpToPort(s).Row(kPortOk, "retr /x").Send("550 No such file\r\n");
       },
       ""},
      {"a pipe without a reader, a listing", UnwritableOutput::Kind::PipeWithoutReader, "/",
       [](ScriptedFtpServer& s) { ListingOf(s, "a\r\nb\r\n"); }, ""},
      // More than the pipe holds, so the tool is still writing when the reader leaves.
      {"a reader that leaves after one byte, a listing of 1 MiB",
       UnwritableOutput::Kind::ReaderTakingOneByte, "/",
       [&bigListing](ScriptedFtpServer& s) { ListingOf(s, bigListing); }, "-"},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingAddress nobody;
    Port21Server peer;
    if (c.script) {
      c.script(*peer.Server);
      peer.Server->Start();
    }
    const UnwritableOutput sink(c.sink);
    ToolOptions options;
    options.boundMs = kBoundMs;
    const std::string host = c.script ? peer.Address : nobody.Address();
    const ToolRun run = RunTool(kTool, {"-url", "ftp://" + host + c.path}, sink.Apply(options));
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "");
    if (c.sink == UnwritableOutput::Kind::ReaderTakingOneByte) {
      EXPECT_EQ(run.out, c.out);
    }
    if (c.script) {
      EXPECT_EQ(MaskPortLines(peer.Server->Transcript()), peer.Server->Expected());
    }
  }
}

}  // namespace
}  // namespace varnel::test
