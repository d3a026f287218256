// The tool under limits that a POSIX system sets on a process (through prlimit): a limit on the
// size of the files it writes, met by its standard output, and a limit on its address space.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/Port21Script.h"
#include "support/ScriptedFtpServer.h"
#include "support/TemporaryDirectory.h"
#include "support/TestBytes.h"
#include "support/TestLabels.h"
#include "support/ToolMessages.h"
#include "support/ToolRunner.h"
#include "varnel/tool/Base64.h"

namespace varnel::test {
namespace {

VARNEL_TEST_LABELS("VarnelLimits.*", "slow");

constexpr const char* kTool = VARNEL_TOOL_PATH;
constexpr int64_t kMiB = int64_t{1} << 20;

std::string LineOf(const std::string& data) {
  std::string text(static_cast<size_t>(Base64Length(static_cast<int64_t>(data.size()))), '\0');
  EncodeBase64To(reinterpret_cast<const unsigned char*>(data.data()),
                 static_cast<int64_t>(data.size()), text.data());
  return text + "\r\n";
}

// Serves `data` as /x to one run of the tool started as `prlimit LIMIT -- varnel -url ...`.
ToolRun FetchUnder(const std::string& limit, const std::string& data, const ToolOptions& options,
                   std::string& url) {
  Port21Server peer;
  UpToRetrieve(*peer.Server)
      .Send("150 Opening BINARY mode data connection\r\n")
      .DataConnect(data)
      .Send("226 Transfer complete\r\n");
  peer.Server->Start();
  url = "ftp://" + peer.Address + "/x";
  return RunTool("/usr/bin/prlimit", {limit, "--", kTool, "-url", url}, options);
}

std::string FileBytes(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<cannot open " + path + ">";
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, size_t(n));
  close(fd);
  return bytes;
}

// A line longer than the limit on file sizes is not begun: the write fails before its first byte
// (no signal ends the tool half-way), so the file holds only the file message, which fits.
TEST(VarnelLimits, ALinePastTheFileSizeLimitLeavesNoPartOfItInTheFile) {
  const std::string data = RandomBytes(300'000, 41);
  for (const int64_t limit : {int64_t{262'144}, int64_t{1} << 20}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const TemporaryDirectory folder;
    const std::string path = folder.Path() + "/out";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ToolOptions options;
    options.stdoutFd = fd;
    std::string url;
    const ToolRun run = FetchUnder("--fsize=" + std::to_string(limit), data, options, url);
    close(fd);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.err, "");
    const std::string written = FileBytes(path);
    EXPECT_EQ(run.exitCode, 0);
    const std::string expected = limit > 400'002 ? LineOf(data) : ErrorLines(kFileFailed, url);
    EXPECT_TRUE(written == expected) << written.size() << " bytes written";
  }
}

// The text of a 100 MiB file takes 134 MiB. Its block grows by doubling, and the step from 128
// to 256 MiB does not fit under a 200 MiB limit on the address space, but the size needed does.
TEST(VarnelLimits, TextGrowthTakesTheSizeNeededWhenTheDoubleDoesNotFit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer cannot start under a limit on the address space";
#else
  const std::string data = RandomBytes(static_cast<size_t>(100 * kMiB), 43);
  ToolOptions options;
  options.boundMs = 60000;
  std::string url;
  const ToolRun run = FetchUnder("--as=" + std::to_string(200 * kMiB), data, options, url);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(run.out == LineOf(data)) << run.out.size() << " bytes: " << run.out.substr(0, 200);
#endif
}

}  // namespace
}  // namespace varnel::test
