/*
 * Makes a non-blocking pipe and drains it on request, so a test can collect what was written
 * without a reader thread.
 */
#include "support/OutputPipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace varnel::test {

OutputPipe::OutputPipe() {
  if (pipe2(Fds_, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "pipe2 failed";
}

OutputPipe::~OutputPipe() {
  close(Fds_[0]);
  close(Fds_[1]);
}

std::string OutputPipe::Written() const {
  std::string bytes;
  char buffer[4096];
  ssize_t n;
  // An empty pipe gives -1 with EAGAIN, which ends the loop even while the write end is open.
  while ((n = read(Fds_[0], buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<size_t>(n));
  return bytes;
}

}  // namespace varnel::test
