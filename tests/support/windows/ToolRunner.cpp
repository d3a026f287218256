// Starting the tool on Windows: CreateProcess with pipes for its standard output and error, read
// by polling (anonymous pipes cannot be waited on together with the process), within the bound.
#include "support/ToolRunner.h"

// Windows.h comes before what builds on it.
// clang-format off
#include <windows.h>
#include <io.h>
#include <psapi.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace varnel::test {

namespace {

using Clock = std::chrono::steady_clock;

// How long the runner sleeps when neither pipe had anything and the child still runs.
constexpr DWORD kPollMs = 1;

// Closes a handle with the object unless it is released.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : Handle_(handle) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE Get() const { return Handle_; }
  HANDLE* Out() { return &Handle_; }
  bool Open() const { return Handle_ != nullptr && Handle_ != INVALID_HANDLE_VALUE; }
  void Close() {
    if (Open()) CloseHandle(Handle_);
    Handle_ = nullptr;
  }

 private:
  HANDLE Handle_ = nullptr;
};

// CreateProcess, tried again a few times when it fails with ERROR_INTERNAL_ERROR: Wine's process
// start sometimes does under load (seen once among the several hundred starts of a CI run).
// Any other failure, or a third internal error, is the caller's to report.
bool StartProcess(const std::string& path, std::string& commandLine, STARTUPINFOA& startup,
                  PROCESS_INFORMATION& started) {
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                       nullptr, nullptr, &startup, &started)) {
      return true;
    }
    if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == kTries) return false;
    Sleep(50);
  }
}

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": Windows error " + std::to_string(GetLastError()));
}

// A path of the Linux side as a Windows program under Wine reaches it: drive Z: is the root.
// Anything else (a Windows path already) stays as it is.
std::string WindowsPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::string converted = "Z:" + path;
  std::replace(converted.begin(), converted.end(), '/', '\\');
  return converted;
}

// One word of a command line as the C runtime's start-up code splits it again: quoted when it
// holds a blank, a tab or a quote (or is empty), each quote escaped, and the backslashes before a
// quote (or before the closing quote) doubled.
std::string Quoted(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) return word;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

// A pipe whose write end the child inherits and whose read end stays with the runner.
void MakePipe(Handle& read, Handle& write) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(read.Out(), write.Out(), &inherited, 0)) throw SystemError("CreatePipe");
  SetHandleInformation(read.Get(), HANDLE_FLAG_INHERIT, 0);
}

// An inheritable copy of `handle`, for the child.
void InheritableCopy(HANDLE handle, Handle& copy) {
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), copy.Out(), 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    throw SystemError("DuplicateHandle");
  }
}

// Reads what the pipe holds now, at most `limit` bytes; closes the pipe at its end (every writer
// gone) or on an error. True when something was read.
bool ReadAvailable(Handle& pipe, std::string& into, std::size_t limit) {
  if (!pipe.Open()) return false;
  DWORD available = 0;
  if (!PeekNamedPipe(pipe.Get(), nullptr, 0, nullptr, &available, nullptr)) {
    pipe.Close();
    return false;
  }
  if (available == 0) return false;
  char buffer[65536];
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>({sizeof buffer, available, limit}));
  DWORD got = 0;
  if (!ReadFile(pipe.Get(), buffer, wanted, &got, nullptr) || got == 0) {
    pipe.Close();
    return false;
  }
  into.append(buffer, got);
  return true;
}

long PeakKiB(HANDLE process) {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(process, &counters, sizeof counters)) return -1;
  return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}

}  // namespace

ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments,
                const ToolOptions& options) {
  const std::string path = WindowsPath(program);
  std::string commandLine = Quoted(path);
  for (const std::string& argument : arguments) commandLine += " " + Quoted(argument);

  const bool captureOut = options.stdoutFd < 0 && !options.closeStdout;
  Handle outRead, outWrite, errRead, errWrite, input, givenOut;
  if (captureOut) MakePipe(outRead, outWrite);
  MakePipe(errRead, errWrite);
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  *input.Out() = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                             OPEN_EXISTING, 0, nullptr);
  if (!input.Open()) throw SystemError("NUL");
  // A program started without standard output gets an invalid handle for it: its writes fail, as
  // those of one started with descriptor 1 closed do on POSIX systems. Not a null handle: in its
  // place Wine gives the child the Unix standard output of the test process, which takes writes.
  HANDLE outTarget = INVALID_HANDLE_VALUE;
  if (captureOut) {
    outTarget = outWrite.Get();
  } else if (!options.closeStdout) {
    const auto given = reinterpret_cast<HANDLE>(_get_osfhandle(options.stdoutFd));
    if (given == INVALID_HANDLE_VALUE) throw std::runtime_error("stdoutFd is no open descriptor");
    InheritableCopy(given, givenOut);
    outTarget = givenOut.Get();
  }

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.Get();
  startup.hStdOutput = outTarget;
  startup.hStdError = errWrite.Get();
  PROCESS_INFORMATION started{};
  ToolRun run;
  // A new process holds none of this one's pages: the whole peak is the tool's own.
  run.forkResidentKiB = 0;
  if (!StartProcess(path, commandLine, startup, started)) {
    throw SystemError("CreateProcess " + path);
  }
  Handle process(started.hProcess);
  CloseHandle(started.hThread);
  // Only the child holds the write ends now, so the pipes end when it does.
  outWrite.Close();
  errWrite.Close();
  givenOut.Close();
  input.Close();

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.boundMs);
  if (outRead.Open() && options.stdoutReadLimit == 0) outRead.Close();
  while (true) {
    run.maxResidentKiB = std::max(run.maxResidentKiB, PeakKiB(process.Get()));
    // Looked at before the reads: once the child has ended, everything it wrote is in the pipes,
    // and a round of reads that finds nothing left ends the run.
    const bool exited = WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0;
    bool progress = ReadAvailable(outRead, run.out, options.stdoutReadLimit - run.out.size());
    // A reader that has had enough goes away, like "head -c1".
    if (outRead.Open() && run.out.size() >= options.stdoutReadLimit) outRead.Close();
    progress = ReadAvailable(errRead, run.err, static_cast<std::size_t>(-1)) || progress;
    if (exited && !progress) break;
    if (Clock::now() >= deadline) {
      run.timedOut = true;
      TerminateProcess(process.Get(), 1);
      WaitForSingleObject(process.Get(), INFINITE);
      break;
    }
    if (!progress) WaitForSingleObject(process.Get(), kPollMs);
  }
  run.maxResidentKiB = std::max(run.maxResidentKiB, PeakKiB(process.Get()));
  DWORD code = 0;
  if (!run.timedOut && GetExitCodeProcess(process.Get(), &code)) {
    // Only the low byte, as a POSIX parent sees it.
    run.exitCode = static_cast<int>(code & 0xFF);
  }
  return run;
}

}  // namespace varnel::test
