// The unwritable standard outputs seen by a writer that is a shell script, which a Windows test
// program cannot run; the tool's own tests of these outputs run there.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/OutputSink.h"
#include "support/ToolRunner.h"

namespace varnel::test {
namespace {

// A shell that writes "a" (exit code 1 when that fails), then "b" until a write fails (exit code
// 2). The runner gives it SIGPIPE's default action, so a pipe without a reader ends it by that
// signal instead.
const std::vector<std::string> kWriter = {"-c",
                                          "printf a || exit 1; while printf b; do :; done; exit 2"};

TEST(OutputSink, EachUnwritableOutputFailsTheWritesAsItsKindSays) {
  struct Case {
    const char* name;
    UnwritableOutput::Kind kind;
    int exitCode;
    int signal;
    std::string out;
  };
  const Case cases[] = {
      {"/dev/full", UnwritableOutput::Kind::DevFull, 1, 0, ""},
      {"pipe without a reader", UnwritableOutput::Kind::PipeWithoutReader, -1, SIGPIPE, ""},
      {"closed", UnwritableOutput::Kind::Closed, 1, 0, ""},
      {"reader taking one byte", UnwritableOutput::Kind::ReaderTakingOneByte, -1, SIGPIPE, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UnwritableOutput sink(c.kind);
    ToolOptions options;
    options.boundMs = 10000;
    const ToolRun run = RunTool("/bin/sh", kWriter, sink.Apply(options));
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.signal, c.signal);
    EXPECT_EQ(run.out, c.out);
  }
}

}  // namespace
}  // namespace varnel::test
