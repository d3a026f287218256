// Careless input that only POSIX systems can give: a megabyte of arguments, settings files that
// are FIFOs, unreadable (mode bits) or /dev/zero, and a standard output that does not block.

#include "tool/BadInputTest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/TestLabels.h"
#include "support/ToolMessages.h"
#include "support/ToolRunner.h"

namespace varnel::test {

const std::size_t kLongUrl = 100000;

namespace {

constexpr const char* kTool = VARNEL_TOOL_PATH;

// The longest single argument the system passes to a program (MAX_ARG_STRLEN, 128 KiB with the
// terminating zero).
constexpr size_t kLongestArgument = 128 * 1024 - 1;

// Writes `bytes` into the FIFO at `path` once a reader has opened it, then closes it, so that the
// reader sees the end. Gives up when no reader comes within the bound; joined on destruction.
class FifoWriter {
 public:
  FifoWriter(std::string path, std::string bytes)
      : Thread_([path = std::move(path), bytes = std::move(bytes)] {
          // A reader that leaves early must show as a failed write here, not end the test.
          sigset_t pipe;
          sigemptyset(&pipe);
          sigaddset(&pipe, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
          const auto deadline =
              std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
          int fd = -1;
          // A non-blocking open for writing fails with ENXIO until a reader is there.
          while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
                 errno == ENXIO && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          if (fd < 0) return;
          fcntl(fd, F_SETFL, 0);
          size_t done = 0;
          while (done < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
          }
          close(fd);
        }) {}
  ~FifoWriter() { Thread_.join(); }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

 private:
  std::thread Thread_;
};

}  // namespace

std::vector<InputCase> SystemInputCases() {
  return {
      // The system passes at most 128 KiB in one argument: eight of them make 1 MiB.
      {"1 MiB of arguments",
       [](Scene& scene) {
         std::vector<std::string> arguments{"-u", std::string(kLongestArgument, 'u'), "-p",
                                            std::string(kLongestArgument, 'p')};
         for (char filler = 'a'; filler < 'g'; ++filler) {
           arguments.emplace_back(kLongestArgument, filler);
         }
         arguments.insert(arguments.end(), {"-url", scene.Server("/x")});
         return arguments;
       },
       [](Scene&, ScriptedFtpServer& s) {
         s.Send("220 Scripted server ready\r\n")
             .Expect("user " + std::string(kLongestArgument, 'u'))
             .Row("331 Please specify the password\r\n",
                  "pass " + std::string(kLongestArgument, 'p'))
             .Send("530 Login incorrect\r\n");
       },
       [](const Scene& scene) { return ErrorLines(kConnectFailed, scene.Server("/x")); }},
      // Read once, front to back: the user name comes from the same pass as the URL.
      {"a FIFO, fed by a writer",
       [](Scene& scene) {
         const std::string path = scene.folder.Path() + "/settings.fifo";
         if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
         scene.helpers.push_back(std::make_shared<FifoWriter>(
             path, "[VARNEL]\nURL=" + scene.Server("/f") + "\nUSER=fifo\n"));
         return std::vector<std::string>{"-i", path};
       },
       [](Scene&, ScriptedFtpServer& s) {
         s.Send("220 Scripted server ready\r\n")
             .Expect("user fifo")
             .Row("331 Please specify the password\r\n", kPass)
             .Send("530 Login incorrect\r\n");
       },
       [](const Scene& scene) { return ErrorLines(kConnectFailed, scene.Server("/f")); }},
      // Root reads it all the same; anyone else gets the defaults.
      {"an unreadable settings file (mode 000)",
       [](Scene& scene) {
         const std::string path =
             scene.folder.WriteFile("secret.ini", "[VARNEL]\nURL=" + scene.Nobody("/s") + "\n");
         chmod(path.c_str(), 0);
         return std::vector<std::string>{"-i", path};
       },
       nullptr,
       [](const Scene& scene) {
         const bool readable = access((scene.folder.Path() + "/secret.ini").c_str(), R_OK) == 0;
         return ErrorLines(kConnectFailed, readable ? scene.Nobody("/s") : "");
       }},
      {"-i /dev/zero",
       [](Scene& scene) {
         return std::vector<std::string>{"-i", "/dev/zero", "-url", scene.Nobody("/z")};
       },
       nullptr, [](const Scene& scene) { return ErrorLines(kConnectFailed, scene.Nobody("/z")); }},
  };
}

namespace {

// The reader waits a second before it reads.
VARNEL_TEST_LABELS("VarnelBadOutput.NonBlockingPipeWithASlowReaderGetsTheWholeLine", "slow");

// A standard output that is a non-blocking pipe takes a line longer than the pipe holds only as
// fast as its reader reads: the tool waits until the whole line is written. The flag is POSIX's
// (O_NONBLOCK on the open file the tool shares).
TEST(VarnelBadOutput, NonBlockingPipeWithASlowReaderGetsTheWholeLine) {
  // "hel" is "aGVs" in Base64: 1 MiB of it makes a line of 1.4 MB, far more than a pipe holds.
  constexpr size_t kCopies = (size_t{1} << 20) / 3;
  std::string data;
  std::string line;
  for (size_t i = 0; i < kCopies; ++i) {
    data += "hel";
    line += "aGVs";
  }
  line += "\r\n";
  Port21Server peer;
  UpToPort(*peer.Server)
      .Row(kPortOk, "retr /big")
      .Send("150 Opening data connection\r\n")
      .DataConnect(data)
      .Row("226 Transfer complete\r\n", "Quit");
  peer.Server->Start();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The flag belongs to the write end's open file, which the tool's standard output shares.
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  std::string received;
  std::thread reader([&received, fd = fds[0]] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) received.append(buffer, static_cast<size_t>(n));
    }
  });
  ToolOptions options;
  options.boundMs = kBoundMs;
  options.stdoutFd = fds[1];
  const ToolRun run = RunTool(kTool, {"-url", "ftp://" + peer.Address + "/big"}, options);
  // The reader sees the end once the tool and this process have closed the write end.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(received.size(), line.size());
  EXPECT_TRUE(received == line) << "the line differs from the file's Base64";
  EXPECT_EQ(MaskPortLines(peer.Server->Transcript()), peer.Server->Expected());
}

}  // namespace
}  // namespace varnel::test
