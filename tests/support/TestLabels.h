#pragma once

#include <cstdio>

// ctest labels, declared in the test source beside the tests they mark:
//
//   VARNEL_TEST_LABELS("IdFTPActive.*", "slow tsan");
//
// The pattern is matched against a test's full name ("Suite.Test", "Prefix/Suite.Test/0") as a
// --gtest_filter pattern: "*" any text, "?" any one character. A test that no declaration calls
// slow or server is fast. The labels:
//   slow    takes longer than about a quarter of a second: most wait out a bound on purpose
//           (timeouts, silent or paced peers, the fail-at-step loops).
//   server  starts real FTP servers (vsftpd, pyftpdlib, proftpd, pure-ftpd), which needs root and
//           Linux; slow too.
//   tsan    runs again under ThreadSanitizer (the abort of a transfer from another thread).
//   ipv6    serves on port 21 of ::1, the one IPv6 loopback address: ctest runs no two such tests
//           at once (a resource lock), where those on IPv4 each have a 127.x.y.z of their own.
// ctest reads the declarations from the program (--varnel_list_labels) when it starts.
#define VARNEL_TEST_LABELS(pattern, labels)                              \
  [[maybe_unused]] static const bool VARNEL_TEST_LABELS_NAME(__LINE__) = \
      ::varnel::test::DeclareTestLabels(pattern, labels)
#define VARNEL_TEST_LABELS_NAME(line) VARNEL_TEST_LABELS_JOIN(varnelTestLabels, line)
#define VARNEL_TEST_LABELS_JOIN(a, b) a##b

namespace varnel::test {

// Records that the tests matching `pattern` carry `labels` (separated by blanks). Always true.
bool DeclareTestLabels(const char* pattern, const char* labels);

// Writes every declaration of the program, one a line: the pattern, a tab, the labels separated by
// ";" (a CMake list).
void PrintTestLabels(std::FILE* out);

}  // namespace varnel::test
