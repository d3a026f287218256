#pragma once

#include <string>
#include <vector>

#include "support/ToolCase.h"

namespace varnel::test {

// The tool's cases: every outcome against scripted servers, against nobody and against real FTP
// servers. The same table is run by the plain test run, under memcheck (scripts/valgrind-e2e.sh)
// and with the Windows build under Wine (scripts/windows-e2e.sh), each through the test programs'
// table suites (ToolCommand says how the tool is started).
const std::vector<ToolCase>& VarnelToolCases();

// A file or folder a real server serves to the table's real-server cases.
struct ServedFile {
  // Relative to the served root; a folder's ends with "/".
  std::string path;
  std::string bytes;
};
const std::vector<ServedFile>& ServedFiles();

}  // namespace varnel::test
