#pragma once

#include <string>
#include <vector>

#include "support/ToolRunner.h"

namespace varnel::test {

// How the end-to-end tests start the tool, so that one test program runs its table of cases on the
// built tool, on the tool under memcheck or on the Windows build under Wine. From the environment:
//   VARNEL_TOOL           the tool's path; default the tool built with the tests
//   VARNEL_TOOL_WRAPPER   words put before the tool, separated by blanks, such as
//                         "valgrind --error-exitcode=99 ..." or "scripts/wine-run.sh"
//   VARNEL_TOOL_SLOWDOWN  a whole factor, 1 or more, for every bound of a run (the runner's and the
//                         scripted server's): a wrapped tool starts and runs slower; default 1
// The wrapper's standard error is the run's: a memcheck report there fails the case.
class ToolCommand {
 public:
  // The tool at `program`, unwrapped, at full speed.
  explicit ToolCommand(std::string program);

  // The tool the environment names, or the built tool.
  static const ToolCommand& FromEnvironment();

  const std::string& Program() const { return Program_; }
  // The file name of the program, which its top-level report names as the module: "varnel", or
  // "varnel.exe" for the Windows build.
  std::string ProgramName() const;
  int Slowdown() const { return Slowdown_; }
  // `ms` stretched by the slowdown.
  int Stretched(int ms) const { return ms * Slowdown_; }

  // Runs the tool with `arguments` through the wrapper, with options.boundMs stretched.
  ToolRun Run(const std::vector<std::string>& arguments, ToolOptions options = {}) const;

 private:
  std::string Program_;
  std::vector<std::string> Wrapper_;
  int Slowdown_ = 1;
};

}  // namespace varnel::test
