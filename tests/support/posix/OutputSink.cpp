/*
 * Gives tests descriptors to hand out as output: a pipe whose bytes can be read back, and outputs
 * on which writes fail.
 */
#include "support/OutputSink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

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
  // The read end is non-blocking, so an empty pipe ends the loop instead of hanging it while the
  // write end is open. Bytes read are consumed: a second call returns only later ones.
  while ((n = read(Fds_[0], buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<size_t>(n));
  return bytes;
}

UnwritableOutput::UnwritableOutput(Kind kind) : Kind_(kind) {
  if (kind == Kind::DevFull) {
    Fd_ = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (Fd_ < 0) throw std::runtime_error(std::string("/dev/full: ") + std::strerror(errno));
  } else if (kind == Kind::PipeWithoutReader) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    // Without a reader, writes raise SIGPIPE or fail with EPIPE.
    close(fds[0]);
    Fd_ = fds[1];
  }
}

UnwritableOutput::~UnwritableOutput() {
  if (Fd_ >= 0) close(Fd_);
}

}  // namespace varnel::test
