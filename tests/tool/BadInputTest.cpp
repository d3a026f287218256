// The built tool given careless input: huge or binary arguments and URLs, settings files that are
// directories, FIFOs, unreadable, huge or endless, and a standard output that cannot be written.
// Each run ends with its outcome within a bound, never by a signal, and reads no unbounded data.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackAddress.h"
#include "support/OutputSink.h"
#include "support/Port21Script.h"
#include "support/RefusingAddress.h"
#include "support/ScriptedFtpServer.h"
#include "support/TemporaryDirectory.h"
#include "support/ToolMessages.h"
#include "support/ToolRunner.h"
#include "varnel/tool/Varnel.h"

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace varnel::test {
namespace {

using namespace std::string_literals;

constexpr const char* kTool = VARNEL_TOOL_PATH;
// Every case here ends within a second or two; it is killed after this.
constexpr int kBoundMs = 20000;
// The most the tool's peak resident memory may exceed the test process's share that it starts
// with: far below the 100 MiB the largest input offers, far above what the tool needs (settings
// files are read up to 4 MiB), in a sanitizer build too.
constexpr long kPeakMemoryGrowthKiB = 64 * 1024;
// The longest single argument the system passes to a program (MAX_ARG_STRLEN, 128 KiB with the
// terminating zero).
constexpr size_t kLongestArgument = 128 * 1024 - 1;
// The length of a long URL on the command line: far beyond the 512 characters the tool splits.
// A Windows command line holds at most 32,767 characters, the program's path included.
#ifdef _WIN32
constexpr size_t kLongUrl = 30000;
#else
constexpr size_t kLongUrl = 100000;
#endif

const std::string kSyst = "215 UNIX Type: L8\r\n";
const std::string kPortOk = "200 PORT command successful\r\n";

// UpToSyst, then the PORT command of a transfer; the next step answers it.
ScriptedFtpServer& UpToPort(ScriptedFtpServer& s) { return UpToSyst(s).Row(kSyst, kPortMask); }

// FIFOs are POSIX's.
#ifndef _WIN32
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

#endif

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

// What a case may use: the test's own folder, a scripted server and an address that refuses.
struct Scene {
  TemporaryDirectory folder;
  Port21Server peer;
  RefusingAddress nobody;
#ifndef _WIN32
  std::vector<std::unique_ptr<FifoWriter>> writers;
#endif

  std::string Server(const std::string& path) const { return "ftp://" + peer.Address + path; }
  std::string Nobody(const std::string& path) const { return "ftp://" + nobody.Address() + path; }
};

struct InputCase {
  const char* name;
  // Prepares files and gives the arguments.
  std::function<std::vector<std::string>(Scene&)> arguments;
  // The scripted server's steps; none when the run must not reach it.
  std::function<void(Scene&, ScriptedFtpServer&)> script;
  std::function<std::string(const Scene&)> out;
};

TEST(VarnelBadInput, EachEndsPromptlyWithItsOutcomeAndBoundedMemory) {
  const std::string longUser(kLongestArgument, 'u');
  const std::string longPassword(kLongestArgument, 'p');
  const std::string binaryPath = "/bin\x01\x1f\x7f\x80\xfe\xff name";
  const int64_t hundredMiB = int64_t{100} << 20;
  const InputCase cases[] = {
  // A Windows command line holds at most 32767 characters.
#ifndef _WIN32
      // The system passes at most 128 KiB in one argument: eight of them make 1 MiB.
      {"1 MiB of arguments",
       [&](Scene& scene) {
         std::vector<std::string> arguments{"-u", longUser, "-p", longPassword};
         for (char filler = 'a'; filler < 'g'; ++filler) {
           arguments.emplace_back(kLongestArgument, filler);
         }
         arguments.insert(arguments.end(), {"-url", scene.Server("/x")});
         return arguments;
       },
       [&](Scene&, ScriptedFtpServer& s) {
         s.Send("220 Scripted server ready\r\n")
             .Expect("user " + longUser)
             .Row("331 Please specify the password\r\n", "pass " + longPassword)
             .Send("530 Login incorrect\r\n");
       },
       [](const Scene& scene) { return ErrorLines(kConnectFailed, scene.Server("/x")); }},
#endif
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
  // FIFOs, mode bits and /dev/zero are POSIX's.
#ifndef _WIN32
      // Read once, front to back: the user name comes from the same pass as the URL.
      {"a FIFO, fed by a writer",
       [](Scene& scene) {
         const std::string path = scene.folder.Path() + "/settings.fifo";
         if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
         scene.writers.push_back(std::make_unique<FifoWriter>(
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
#endif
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
  for (const InputCase& c : cases) {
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

// A standard output that is a non-blocking pipe takes a line longer than the pipe holds only as
// fast as its reader reads: the tool waits until the whole line is written. The flag is POSIX's
// (O_NONBLOCK on the open file the tool shares).
#ifndef _WIN32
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
#endif

}  // namespace
}  // namespace varnel::test
