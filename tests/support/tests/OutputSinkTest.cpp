// The standard outputs the tool's tests hand it: each must fail a program's writes the way its
// name says, or a test of the tool's handling of that failure tests nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/OutputSink.h"
#include "support/ToolRunner.h"

namespace varnel::test {
namespace {

TEST(OutputSink, PipeGivesBackWhatWasWritten) {
  OutputPipe pipe;
  ASSERT_EQ(write(pipe.WriteFd(), "ab\0c", 4), 4);
  EXPECT_EQ(pipe.Written(), std::string("ab\0c", 4));
  EXPECT_EQ(pipe.Written(), "");
}

TEST(OutputSink, ApplyKeepsTheBound) {
  const UnwritableOutput sink(UnwritableOutput::Kind::Closed);
  ToolOptions options;
  options.boundMs = 1234;
  EXPECT_EQ(sink.Apply(options).boundMs, 1234);
}

}  // namespace
}  // namespace varnel::test
