#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/ScriptedFtpServer.h"
#include "support/ToolRunner.h"

namespace varnel::test {

// One run of the built tool against a scripted server on port 21 of a loopback address of its
// own, and what the run must give. Written with designated initialisers where the defaults do not
// fit, e.g. {.name = "...", .script = ..., .out = ..., .path = "/"}.
struct ToolCase {
  const char* name;
  std::function<void(ScriptedFtpServer&)> script;
  // Standard output, kUrl standing for the URL and kLocation for the code location of a
  // top-level report.
  std::string out;
  // Whether the transcript must equal the commands the script expects. Off where the server's
  // own sends may meet the tool's close, which leaves a failure line in the transcript.
  bool wire = true;
  // The URL's path.
  std::string path = "/x";
  // When not empty: the text of a settings file, given to the tool with -i before the URL.
  std::string settings = {};
  int exitCode = 0;
};

// How a case's run went.
struct PlayedCase {
  std::string url;
  ToolRun run;
  std::vector<std::string> transcript;
  std::vector<std::string> expected;
};

// Starts the case's script on a server with `bounds`, runs the tool at `program` with `options`
// and gives what happened, the transcript's PORT lines masked (MaskPortLines).
PlayedCase Play(const std::string& program, const ToolCase& c, const ToolOptions& options,
                const ScriptBounds& bounds = {});

// Checks that the run ended by itself with the case's exit code, its exact standard output and
// nothing on standard error, and, when the case says so, the wire.
void Check(const ToolCase& c, const PlayedCase& played);

}  // namespace varnel::test
