#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/ScriptedFtpServer.h"
#include "support/ToolCommand.h"
#include "support/ToolMessages.h"
#include "support/ToolRunner.h"

namespace varnel::test {

// Words that stand, in a case's arguments, settings and output, for what only the run knows.
// The server's address as a URL names it: dotted, or IPv6 text in brackets ("[::1]").
inline const std::string kHost = "${HOST}";
// The real server's named user and its password.
inline const std::string kUser = "${USER}";
inline const std::string kPassword = "${PASSWORD}";
// The path of the settings file written from ToolCase::settings.
inline const std::string kSettingsFile = "${SETTINGS}";
// (kUrl, "ftp://" kHost and the case's path, and kLocation are in support/ToolMessages.h.)

// Who answers on port 21 of the case's address.
enum class ToolPeer {
  // A scripted server playing ToolCase::script.
  Scripted,
  // A real FTP server serving the table's files (tests/tool/posix/, Linux only).
  Real,
  // Nobody: the connect is refused.
  Nobody,
};

// One run of the tool and what it must give. Written with designated initialisers where the
// defaults do not fit, e.g. {.name = "...", .script = ..., .out = ..., .path = "/"}.
struct ToolCase {
  // What the case is, in words; made an identifier (TestName) where a test takes its name from it.
  const char* name;
  // Unused by a real-server or nobody case.
  std::function<void(ScriptedFtpServer&)> script = {};
  // Standard output, with the words above standing for what the run fills in.
  std::string out = {};
  // Whether the transcript must equal the commands the script expects. Off where the server's
  // own sends may meet the tool's close, which leaves a failure line in the transcript.
  bool wire = true;
  // The URL's path.
  std::string path = "/x";
  // When not empty: the text of a settings file, given to the tool with -i before the arguments
  // unless they name kSettingsFile themselves.
  std::string settings = {};
  int exitCode = 0;
  // The tool's arguments.
  std::vector<std::string> arguments = {"-url", kUrl};
  // When not empty, the output is a listing that must name these entries, in any order, each on
  // an "ls -l" style line, and end with an empty line; `out` is unused. For real servers, whose
  // listing lines hold dates and owners.
  std::vector<std::string> listed = {};
  ToolPeer peer = ToolPeer::Scripted;
  // A scripted or nobody case on port 21 of ::1 (kIPv6Loopback, the URL's host "[::1]") instead of
  // a 127.x.y.z of the case's own. The table suites give such a case's test the ctest label ipv6,
  // which its name must begin with (TestName "IPv6...").
  bool ipv6 = false;
};

// The case's name as a test name: its letters and digits, each word capitalised.
std::string TestName(const ToolCase& c);

// How a case's run went.
struct PlayedCase {
  std::string url;
  std::string host;
  ToolRun run;
  std::vector<std::string> transcript;
  std::vector<std::string> expected;
};

// What a run fills in for the words above, besides the host and the URL.
struct Login {
  std::string user;
  std::string password;
};

// Runs the tool for the case against the server at `host`, the case's words filled in.
PlayedCase RunCase(const ToolCommand& tool, const ToolCase& c, const std::string& host,
                   const ToolOptions& options, const Login& login = {});

// A scripted or nobody case: starts the case's script on a server with `bounds` (stretched by the
// tool's slowdown), runs the tool and gives what happened, the transcript's PORT and EPRT lines
// masked (MaskPortLines).
PlayedCase Play(const ToolCommand& tool, const ToolCase& c, const ToolOptions& options,
                const ScriptBounds& bounds = {});
// The same with the tool at `program`, unwrapped.
PlayedCase Play(const std::string& program, const ToolCase& c, const ToolOptions& options,
                const ScriptBounds& bounds = {});

// Checks that the run ended by itself with the case's exit code, its exact standard output (or
// listing) and nothing on standard error, and, for a scripted case that says so, the wire.
void Check(const ToolCase& c, const PlayedCase& played);

}  // namespace varnel::test
