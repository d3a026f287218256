// Settings files that only Windows has: the console (CON), which holds a reader until someone
// types, and must be read for no longer than the wait, as a terminal is on POSIX systems.

// Windows.h comes before what builds on it.
// clang-format off
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/TestLabels.h"
#include "varnel/runtime/IniFile.h"

namespace varnel {
namespace {

VARNEL_TEST_LABELS("WindowsIniFile.*", "slow");

constexpr const char* kDefault = "<default>";
constexpr int32_t kWaitMs = 300;
// A read of the console that is still going after this never ends by itself.
constexpr auto kBound = std::chrono::seconds(10);

// A console for the test, when the process has none (as under ctest); freed again at the end.
class ConsoleForTest {
 public:
  ConsoleForTest() : Made_(GetConsoleWindow() == nullptr && AllocConsole()) {}
  ~ConsoleForTest() {
    if (Made_) FreeConsole();
  }
  ConsoleForTest(const ConsoleForTest&) = delete;
  ConsoleForTest& operator=(const ConsoleForTest&) = delete;

 private:
  bool Made_;
};

// Reads the settings file on a thread of its own, so that a read that never ends fails the test
// instead of hanging it (the thread is then left behind, blocked in the console).
std::future<std::string> ReadUrlKey(const std::string& name) {
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> url = done->get_future();
  std::thread([done, name] {
    const TIniFile ini(name, kWaitMs);
    done->set_value(ini.ReadString("VARNEL", "URL", kDefault));
  }).detach();
  return url;
}

// Types `text` into the console's input, a key press for each character (CR for Enter): false
// when the console takes no input (Wine's console without a terminal takes none).
bool Type(const std::string& text) {
  const HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
  if (input == INVALID_HANDLE_VALUE) return false;
  bool typed = true;
  for (const char c : text) {
    INPUT_RECORD press{};
    press.EventType = KEY_EVENT;
    press.Event.KeyEvent.bKeyDown = TRUE;
    press.Event.KeyEvent.wRepeatCount = 1;
    press.Event.KeyEvent.wVirtualKeyCode = c == '\r' ? VK_RETURN : 0;
    press.Event.KeyEvent.uChar.AsciiChar = c;
    DWORD written = 0;
    typed = typed && WriteConsoleInputA(input, &press, 1, &written) && written == 1;
  }
  CloseHandle(input);
  return typed;
}

TEST(WindowsIniFile, TheConsoleIsReadForNoLongerThanTheWait) {
  const ConsoleForTest console;
  std::future<std::string> url = ReadUrlKey("CON");
  ASSERT_EQ(url.wait_for(kBound), std::future_status::ready)
      << "reading the console as a settings file waits for the end of input";
  EXPECT_EQ(url.get(), kDefault);
}

TEST(WindowsIniFile, LinesTypedIntoTheConsoleWithinTheWaitAreRead) {
  const ConsoleForTest console;
  if (!Type("[VARNEL]\rURL=ftp://typed/f\r")) {
    GTEST_SKIP() << "this console takes no typed input";
  }
  std::future<std::string> url = ReadUrlKey("CON");
  ASSERT_EQ(url.wait_for(kBound), std::future_status::ready)
      << "reading the console as a settings file waits for the end of input";
  EXPECT_EQ(url.get(), "ftp://typed/f");
}

}  // namespace
}  // namespace varnel
