#include "support/TestSystem.h"

#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <filesystem>

namespace varnel::test {

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

int OpenDescriptorCount() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return static_cast<int>(count);
}

long ResidentKiB() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long>(counters.WorkingSetSize / 1024);
}

std::string TemporaryRoot() {
  // The system's answer ends with a backslash; the folders made under it add their own.
  std::string root = std::filesystem::temp_directory_path().string();
  while (root.size() > 3 && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  return root;
}

void DefaultBrokenPipeAction() {}

int NoDelayOption(socketapi::TSocket socket) {
  BOOL on = FALSE;
  int length = sizeof on;
  if (getsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY,
                 reinterpret_cast<char*>(&on), &length) != 0) {
    return -1;
  }
  return on != FALSE ? 1 : 0;
}

long UnacknowledgedBytes(socketapi::TSocket) {
  // Windows tells the bytes in flight only from Windows 10 1703 on (SIO_TCP_INFO), and Wine not
  // at all; the caller falls back to a short pause.
  return -1;
}

}  // namespace varnel::test
