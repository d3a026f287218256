#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "varnel/runtime/LineWriter.h"
#include "varnel/tool/Varnel.h"

namespace {

// A descriptor among 0 to 2 that the tool was started without would be handed to its first
// socket, and its report lines would then go to the FTP server. Each missing one is taken by
// /dev/null opened read-only, so that a write to a closed standard output fails as it should.
void OccupyMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int placeholder = open("/dev/null", O_RDONLY);
      if (placeholder >= 0 && placeholder != fd) close(placeholder);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  OccupyMissingStandardDescriptors();
  // A reader that goes away early must show up as a failed write, never as a signal.
  signal(SIGPIPE, SIG_IGN);
  varnel::TLineWriter output(STDOUT_FILENO);
  return varnel::RunVarnel(argc, argv, output);
}
