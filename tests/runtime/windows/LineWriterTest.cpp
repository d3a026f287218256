// A standard output that does not wait: a pipe whose write end is in PIPE_NOWAIT mode takes only
// what its buffer has room for (under Wine, only a write that fits whole), so the writer must wait
// for the reader without spinning and still deliver every byte of the line.

// Windows.h comes before what builds on it.
// clang-format off
#include <windows.h>
#include <fcntl.h>
#include <io.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "support/TestLabels.h"
#include "varnel/runtime/Exception.h"
#include "varnel/runtime/LineWriter.h"

namespace varnel {
namespace {

// The reader waits this long before its first read.
VARNEL_TEST_LABELS("WindowsLineWriter.*", "slow");

constexpr DWORD kPipeBuffer = 64 * 1024;
constexpr auto kReaderDelay = std::chrono::milliseconds(1000);
// Every wait here ends within a second or two; a writer still busy after this never finishes.
constexpr auto kBound = std::chrono::seconds(20);

// The processor time the thread has used so far, in ms.
int64_t ThreadCpuMs(HANDLE thread) {
  FILETIME created, ended, kernel, user;
  if (!GetThreadTimes(thread, &created, &ended, &kernel, &user)) return -1;
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return (ticks(kernel) + ticks(user)) / 10000;
}

struct WriterOutcome {
  std::string error;
  int64_t cpuMs = -1;
};

TEST(WindowsLineWriter, NoWaitPipeWithASlowReaderGetsTheWholeLineWithoutSpinning) {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, kPipeBuffer));
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  ASSERT_TRUE(SetNamedPipeHandleState(writeEnd, &mode, nullptr, nullptr));
  // The descriptor owns the write end from here on.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(writeEnd), _O_WRONLY | _O_BINARY);
  ASSERT_GE(fd, 0);

  // Sixteen times what the pipe holds, in a pattern that shows a lost or repeated piece.
  std::string text;
  for (int i = 0; text.size() < 16 * kPipeBuffer; ++i) text += std::to_string(i) + ",";
  std::promise<WriterOutcome> done;
  std::future<WriterOutcome> outcome = done.get_future();
  std::thread writer([&done, &text, fd] {
    HANDLE self = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    WriterOutcome result;
    try {
      TLineWriter(fd).WriteLine(text);
    } catch (const Exception& e) {
      result.error = e.what();
    }
    result.cpuMs = ThreadCpuMs(self);
    CloseHandle(self);
    _close(fd);
    done.set_value(result);
  });

  std::this_thread::sleep_for(kReaderDelay);
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  char buffer[16 * 1024];
  DWORD got = 0;
  // Read until the writer has closed its end, or the bound has passed.
  while (std::chrono::steady_clock::now() < deadline) {
    DWORD available = 0;
    if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr)) break;
    if (available == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (!ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    received.append(buffer, got);
  }
  // A writer that never got the line out is released: its next write fails.
  CloseHandle(readEnd);
  const WriterOutcome result = outcome.get();
  writer.join();

  EXPECT_EQ(result.error, "");
  EXPECT_EQ(received.size(), text.size() + 2);
  EXPECT_TRUE(received == text + "\r\n") << "the line arrived changed";
  // Waiting for the reader costs next to nothing; a writer that asks again and again for room
  // burns the processor for the whole second the reader sleeps.
  ASSERT_GE(result.cpuMs, 0);
  EXPECT_LT(result.cpuMs, 200);
}

}  // namespace
}  // namespace varnel
