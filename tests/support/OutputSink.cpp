// What the output sinks do the same way on every system; opening them is per system
// (support/posix/, support/windows/).
#include "support/OutputSink.h"

namespace varnel::test {

ToolOptions UnwritableOutput::Apply(ToolOptions options) const {
  options.stdoutFd = Fd_;
  options.closeStdout = Kind_ == Kind::Closed;
  // The runner plays the reader that leaves.
  if (Kind_ == Kind::ReaderTakingOneByte) options.stdoutReadLimit = 1;
  return options;
}

}  // namespace varnel::test
