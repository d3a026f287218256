// The tool's file branch against a scripted server: the bytes are held as they arrive and encoded
// once the transfer has succeeded, and the output is one line, byte for byte the encoder's text of
// the whole file; a transfer that fails after any number of bytes, or memory that runs out, prints
// the file message alone.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/Port21Script.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestLabels.h"
#include "support/TestSystem.h"
#include "support/ToolMessages.h"
#include "support/ToolRunner.h"
#include "varnel/tool/Base64.h"
#include "varnel/tool/Varnel.h"

namespace varnel::test {
namespace {

constexpr const char* kTool = VARNEL_TOOL_PATH;
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr const char* kOpening = "150 Opening BINARY mode data connection\r\n";
constexpr const char* kComplete = "226 Transfer complete\r\n";
constexpr const char* kCutShort = "426 Connection closed; transfer aborted\r\n";

std::string RandomBytes(int64_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string data(static_cast<size_t>(n), '\0');
  for (char& c : data) c = static_cast<char>(generator() & 0xff);
  return data;
}

// The line the tool prints for a file that holds data.
std::string LineOf(const std::string& data) {
  std::string text(static_cast<size_t>(Base64Length(static_cast<int64_t>(data.size()))), '\0');
  EncodeBase64To(reinterpret_cast<const unsigned char*>(data.data()),
                 static_cast<int64_t>(data.size()), text.data());
  return text + "\r\n";
}

struct FetchCase {
  std::string name;
  std::function<void(ScriptedFtpServer&)> script;
  // Standard output, kUrl standing for the URL.
  std::string out;
  // Whether the transcript must equal the commands the script expects. Off where the server's
  // send meets the tool's close, which leaves a failure line in the transcript.
  bool wire = true;
};

void Fetch(const FetchCase& c, const std::string& program = kTool,
           const std::vector<std::string>& before = {}) {
  SCOPED_TRACE(c.name);
  Port21Server peer;
  c.script(*peer.Server);
  peer.Server->Start();
  // The path UpToRetrieve expects.
  const std::string url = "ftp://" + peer.Address + "/x";
  std::vector<std::string> arguments = before;
  arguments.insert(arguments.end(), {"-url", url});
  const ToolRun run = RunTool(program, arguments);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  std::string out = c.out;
  if (const size_t at = out.find(kUrl); at != std::string::npos) out.replace(at, kUrl.size(), url);
  // Compared as a flag first: a mismatch of megabytes would drown the report.
  EXPECT_TRUE(run.out == out) << "output of " << run.out.size() << " bytes, expected " << out.size()
                              << "; starts " << run.out.substr(0, 80);
  const std::vector<std::string> transcript = MaskPortLines(peer.Server->Transcript());
  if (c.wire) {
    EXPECT_EQ(transcript, peer.Server->Expected());
  }
}

// Each runs the built tool on files of up to 40 MiB.
VARNEL_TEST_LABELS("VarnelFetchFile.*", "slow");

TEST(VarnelFetchFile, WholeFilesOfEverySizeGiveTheirLine) {
  std::vector<FetchCase> cases;
  // Every remainder modulo 3, around the receive size and past the text block's mapping threshold.
  for (const int64_t size : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{3}, int64_t{4},
                             3 * int64_t{32768} + 1, kMiB + 2, 5 * kMiB}) {
    const std::string data = RandomBytes(size, static_cast<uint32_t>(size) + 1);
    cases.push_back({std::to_string(size) + " bytes in one send",
                     [data](ScriptedFtpServer& s) {
                       UpToRetrieve(s).Send(kOpening).DataConnect(data).Row(kComplete, "Quit");
                     },
                     LineOf(data)});
  }
  const std::string dribbled = RandomBytes(100'001, 17);
  cases.push_back({"100,001 bytes in pieces of 4,099",
                   [dribbled](ScriptedFtpServer& s) {
                     UpToRetrieve(s)
                         .Send(kOpening)
                         .DataConnect(dribbled, DataOptions().InPieces(4099, 200))
                         .Row(kComplete, "Quit");
                   },
                   LineOf(dribbled)});
  ASSERT_EQ(cases[0].out, "\r\n") << "a 0-byte file is an empty line";
  for (const FetchCase& c : cases) Fetch(c);
}

TEST(VarnelFetchFile, DataConnectionResetAfterAnyNumberOfBytesPrintsOnlyTheMessage) {
  if (!ReceiveReportsAReset()) {
    GTEST_SKIP() << "a receive here may report the reset as an orderly close, so that the tool "
                    "sees a whole file and waits for a final reply that the server never sends";
  }
  std::vector<FetchCase> cases;
  for (const int64_t size :
       {int64_t{1}, int64_t{2}, int64_t{3}, 3 * int64_t{32768} + 2, 3 * kMiB + 1}) {
    const std::string data = RandomBytes(size, static_cast<uint32_t>(size) + 3);
    cases.push_back(
        {"the data connection reset after " + std::to_string(size) + " bytes",
         [data](ScriptedFtpServer& s) {
           UpToRetrieve(s).Send(kOpening).DataConnect(data, DataOptions().Reset()).Expect("Quit");
         },
         ErrorLines(kFileFailed)});
  }
  for (const FetchCase& c : cases) Fetch(c);
}

TEST(VarnelFetchFile, TransferCutShortAfterAnyNumberOfBytesPrintsOnlyTheMessage) {
  std::vector<FetchCase> cases;
  for (const int64_t size : {int64_t{0}, int64_t{2}, int64_t{4}, 3 * kMiB}) {
    const std::string data = RandomBytes(size, static_cast<uint32_t>(size) + 5);
    cases.push_back({"426 then 226 after " + std::to_string(size) + " bytes",
                     [data](ScriptedFtpServer& s) {
                       UpToRetrieve(s).Send(kOpening).DataConnect(data).Row(
                           std::string(kCutShort) + kComplete, "Quit");
                     },
                     ErrorLines(kFileFailed)});
  }
  for (const FetchCase& c : cases) Fetch(c);
}

// With the size announced, the block for it is set aside at once and a second thread faults its
// pages in ahead of the receive. A file that comes whole gives its line; one that stops after
// megabytes have come (the second thread at work) gives only the message, as does a size that
// no memory could hold, which the tool does not set aside.
TEST(VarnelFetchFile, AnnouncedSizesWholeCutShortOrAbsurd) {
  const std::string data = RandomBytes(20 * kMiB + 1, 53);
  const std::string part = data.substr(0, static_cast<size_t>(12 * kMiB + 2));
  const auto opening = [](const std::string& size) {
    return "150 Opening BINARY mode data connection for x (" + size + " bytes)\r\n";
  };
  const std::string announced = opening(std::to_string(data.size()));
  std::vector<FetchCase> cases = {
      {"20 MiB + 1 announced and sent",
       [&](ScriptedFtpServer& s) {
         UpToRetrieve(s).Send(announced).DataConnect(data).Row(kComplete, "Quit");
       },
       LineOf(data)},
      {"20 MiB + 1 announced, 12 MiB + 2 sent, then 226",
       [&](ScriptedFtpServer& s) {
         UpToRetrieve(s).Send(announced).DataConnect(part).Row(kComplete, "Quit");
       },
       ErrorLines(kFileFailed)},
      {"999,999,999,999,999,999 announced, 12 MiB + 2 sent, then 226",
       [&](ScriptedFtpServer& s) {
         UpToRetrieve(s)
             .Send(opening("999999999999999999"))
             .DataConnect(part)
             .Row(kComplete, "Quit");
       },
       ErrorLines(kFileFailed)},
  };
  if (ReceiveReportsAReset()) {
    cases.push_back({"20 MiB + 1 announced, reset after 12 MiB + 2",
                     [&](ScriptedFtpServer& s) {
                       UpToRetrieve(s)
                           .Send(announced)
                           .DataConnect(part, DataOptions().Reset())
                           .Expect("Quit");
                     },
                     ErrorLines(kFileFailed)});
  }
  for (const FetchCase& c : cases) Fetch(c);
}

// The file's text is the only large block the tool holds; under a limit on its address space that
// leaves no room for it, the run ends with the file message, and a file that fits still prints.
TEST(VarnelFetchFile, MemoryRunningOutPrintsOnlyTheMessage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer cannot start under a limit on the address space";
#else
  const std::vector<std::string> limited = LimitedAddressSpaceCommand(kTool, 32 * kMiB);
  if (limited.empty()) {
    GTEST_SKIP() << "this system's tests cannot limit a program's address space "
                    "(LimitedAddressSpaceCommand)";
  }
  const std::string fits = RandomBytes(kMiB + 1, 23);
  const std::string large = RandomBytes(40 * kMiB, 29);
  const FetchCase cases[] = {
      {"1 MiB under a 32 MiB limit",
       [&fits](ScriptedFtpServer& s) {
         UpToRetrieve(s).Send(kOpening).DataConnect(fits).Row(kComplete, "Quit");
       },
       LineOf(fits)},
      // The tool stops reading when the memory runs out, so the server's send fails and the 226 is
      // never sent; the tool logs out all the same.
      {"40 MiB under a 32 MiB limit",
       [&large](ScriptedFtpServer& s) {
         UpToRetrieve(s).Send(kOpening).DataConnect(large).Expect("Quit");
       },
       ErrorLines(kFileFailed), false},
  };
  for (const FetchCase& c : cases) {
    Fetch(c, limited.front(), {limited.begin() + 1, limited.end()});
  }
#endif
}

}  // namespace
}  // namespace varnel::test
