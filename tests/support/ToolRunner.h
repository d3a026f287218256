#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace varnel::test {

// Where the tool's standard output goes and how long it may run.
struct ToolOptions {
  // When 0 or more: the tool's standard output is this descriptor (such as /dev/full or the write
  // end of a pipe whose reader has gone; a C runtime descriptor on Windows) instead of a pipe the
  // runner reads. The caller owns it.
  int stdoutFd = -1;
  // The tool starts with no standard output at all (descriptor 1 closed; on Windows an invalid
  // handle); stdoutFd is unused.
  bool closeStdout = false;
  // The runner reads at most this many bytes of standard output and then closes its end of the
  // pipe, as a reader like "head -c1" does; the tool sees its later writes fail.
  std::size_t stdoutReadLimit = static_cast<std::size_t>(-1);
  // The tool is killed (SIGKILL; TerminateProcess on Windows) when it has not ended within this
  // bound.
  int boundMs = 30000;
};

// How a run of the tool ended and what it wrote.
struct ToolRun {
  std::string out;
  std::string err;
  // The exit code when the tool exited; -1 when a signal ended it or the runner killed it.
  int exitCode = -1;
  // The signal that ended the tool, 0 when it exited (always on Windows, which has none).
  int signal = 0;
  // The runner killed the tool at the bound.
  bool timedOut = false;
  // The child's peak resident memory in KiB, as the system reports it when the child is reaped; -1
  // when it could not be reaped. On POSIX systems the child holds a copy of the test process's
  // pages until exec, so this is the larger of the tool's own peak and forkResidentKiB: only a
  // value above the latter tells what the tool held.
  long maxResidentKiB = -1;
  // The test process's resident memory in KiB when it started the child; -1 when unknown. 0 on
  // Windows, where a new process holds none of its parent's pages.
  long forkResidentKiB = -1;
};

// Runs `program` with `arguments` (argv[0] is `program` itself) in a child process with standard
// input from /dev/null (NUL on Windows) and, on POSIX systems, SIGPIPE at its default action, so
// that a tool which does not ignore it itself dies by it. Standard output and standard error are
// captured through pipes unless `options` redirect standard output. Returns once the child has
// ended; every wait is bounded by options.boundMs. Throws std::runtime_error when the child cannot
// be started. One implementation per system (tests/support/posix/, tests/support/windows/); the
// Windows one takes a program path of the Linux side under Wine ("/work/..."), which it reaches
// as drive Z:.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments,
                const ToolOptions& options = {});

}  // namespace varnel::test
