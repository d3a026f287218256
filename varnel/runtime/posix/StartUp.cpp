#include "varnel/runtime/StartUp.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

// Set by the linker.
extern "C" const char __executable_start;

namespace varnel {

void PrepareStandardStreams() noexcept {
  // Opened read-only, so that a write to a standard output that was closed fails as it should.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int placeholder = open("/dev/null", O_RDONLY);
      if (placeholder >= 0 && placeholder != fd) close(placeholder);
    }
  }
  signal(SIGPIPE, SIG_IGN);
  // A write past a limit on file sizes (ulimit -f) fails with EFBIG instead of ending the process
  // half-way through a line: the write error is reported like any other.
  signal(SIGXFSZ, SIG_IGN);
}

void ExitOnCrash() noexcept {}

const void* ProgramImageStart() noexcept { return &__executable_start; }

}  // namespace varnel
