// The built tool when the server resets the idle control connection after a complete transfer
// while the tool is still writing its line to a slow reader: the whole line and exit code 0, with
// nothing sent on the connection the peer has dropped and no report after the line.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/Port21Script.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestBytes.h"
#include "support/TestLabels.h"
#include "support/ToolCase.h"
#include "support/ToolCommand.h"
#include "support/ToolRunner.h"

namespace varnel::test {
namespace {


// Everything from the read end of a pipe, starting only after `delayMs`, until every writer has
// closed it.
std::string ReadLate(int fd, int delayMs) {
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The reader waits a second; the run takes that long.
VARNEL_TEST_LABELS("VarnelSlowOutputReset.*", "slow");

TEST(VarnelSlowOutputReset, AnIdleResetWhileTheLineIsWrittenLeavesTheLineAndExitCode0) {
  // Far more than a pipe holds, so the tool is still writing when the reset comes.
  const std::string data = PatternBytes(300000);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::future<std::string> reader = std::async(std::launch::async, ReadLate, ends[0], 1000);
  ToolOptions options;
  options.boundMs = 10000;
  options.stdoutFd = ends[1];
  const ToolCase c{.name = "idle reset while the line is written",
                   .script =
                       [&](ScriptedFtpServer& s) {
                         UpToRetrieve(s)
                             .Send("150 Opening data connection\r\n")
                             .DataConnect(data)
                             .Send("226 Transfer complete\r\n")
                             .ResetControl();
                       },
                   .out = Base64Line(data),
                   .wire = false};
  PlayedCase played = Play(ToolCommand::FromEnvironment(), c, options);
  close(ends[1]);
  played.run.out = reader.get();
  close(ends[0]);
  Check(c, played);
}

}  // namespace
}  // namespace varnel::test
