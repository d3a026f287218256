#include "support/TestSystem.h"

// winsock2.h comes before windows.h, and windows.h before what builds on it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
// clang-format on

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

std::string Cp932ToUtf8(std::string_view bytes) {
  if (bytes.empty()) return "";
  const int size = static_cast<int>(bytes.size());
  const int wide = MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  if (wide <= 0) return "<invalid CP932: Windows error " + std::to_string(GetLastError()) + ">";
  std::wstring text(static_cast<std::size_t>(wide), L'\0');
  MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, bytes.data(), size, text.data(), wide);
  const int utf8 = WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(utf8), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, out.data(), utf8, nullptr, nullptr);
  return out;
}

std::string TemporaryRoot() {
  // The system's answer ends with a backslash; the folders made under it add their own.
  std::string root = std::filesystem::temp_directory_path().string();
  while (root.size() > 3 && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  return root;
}

void DefaultBrokenPipeAction() {}

bool ReceiveReportsAReset() {
  // Wine's ntdll tells its version; Windows' own has no such entry.
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
}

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

// Windows would limit a job's memory (JOB_OBJECT_LIMIT_PROCESS_MEMORY), but Wine 8, where these
// tests run, takes the limit and does not enforce it: a child under a 32 MiB limit allocated
// 400 MiB.
std::vector<std::string> LimitedAddressSpaceCommand(const std::string&, int64_t) { return {}; }

int CreateOutputFile(const std::string& path) {
  return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
}

void CloseOutputFile(int fd) { _close(fd); }

}  // namespace varnel::test
