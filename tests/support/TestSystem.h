#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/net/SocketApi.h"

namespace varnel::test {

// What the test kit asks of the operating system besides the socket calls (socketapi) and the
// start of a child process (ToolRunner). One implementation per system: tests/support/posix/ and
// tests/support/windows/, chosen by tests/CMakeLists.txt.

// The id of the test process.
int ProcessId();

// The number of descriptors (POSIX: /proc/self/fd, without the one the count itself uses) or
// kernel handles (Windows) the process has open. Only differences between two counts mean
// anything: the system's own handles are counted too.
int OpenDescriptorCount();

// The process's resident memory in KiB, or -1 when the system does not tell.
long ResidentKiB();

// `bytes` from code page 932 to UTF-8, decoded by the system's converter (iconv, or Windows' own
// code page 932), so that a mistyped escape shows as another character (or as an invalid
// sequence, "<invalid CP932 ...>") rather than passing unseen.
std::string Cp932ToUtf8(std::string_view bytes);

// The folder under which the tests make their temporary folders: /tmp on POSIX systems (the test
// scripts look for leftovers there), the user's folder for temporary files on Windows.
std::string TemporaryRoot();

// Puts SIGPIPE back to its default action, which the test programs' start-up (like the tool's)
// sets to ignored: a child that checks that the library raises no SIGPIPE calls it first. Nothing
// on Windows, which has no such signal.
void DefaultBrokenPipeAction();

// Whether a receive tells a connection reset by the peer (SO_LINGER 0, then close) from an orderly
// close: POSIX systems and Windows report the reset (ECONNRESET, WSAECONNRESET). Wine 8 cannot be
// relied on: its recv often reports a reset as an orderly close (0, no error), and then only a
// later send fails with 10054. False when the tests run under Wine.
bool ReceiveReportsAReset();

// The outcomes, separated by "|", that a test accepts where a reset by the peer meets a receive:
// `reset`, the outcome where the receive reports the reset, and where it may not (under Wine, see
// ReceiveReportsAReset) also `close`, the outcome of an orderly close in the reset's place.
inline std::string ResetOutcomes(const std::string& reset, const std::string& close) {
  return ReceiveReportsAReset() ? reset : reset + "|" + close;
}

// Whether `outcome` is one of `outcomes`, alternatives separated by "|" ("a|b").
inline bool IsOneOf(const std::string& outcome, const std::string& outcomes) {
  return ("|" + outcomes + "|").find("|" + outcome + "|") != std::string::npos;
}

// Whether TCP_NODELAY is on for `socket`: 1 or 0, -1 when it cannot be read.
int NoDelayOption(socketapi::TSocket socket);

// The bytes sent on `socket` that the peer has not yet acknowledged; -1 when the system cannot
// tell.
long UnacknowledgedBytes(socketapi::TSocket socket);

// The command line that runs `program` with its address space limited to `bytes`, the program's
// own arguments to be appended; empty when the tests cannot limit a program's memory here.
std::vector<std::string> LimitedAddressSpaceCommand(const std::string& program, int64_t bytes);

// Makes (or empties) the file at `path` and opens it for writing bytes as they are, no line ends
// translated: a descriptor for a TLineWriter (a C runtime one on Windows); -1 when it cannot.
int CreateOutputFile(const std::string& path);
void CloseOutputFile(int fd);

}  // namespace varnel::test
