/*
 * Answers questions about the test process and its sockets through Linux interfaces such as /proc,
 * getsockopt and ioctl. The functions share no variables, so they can be called in any order.
 * Counting descriptors and setting up a text conversion throw on failure, while the memory, socket
 * and file helpers return -1, which callers must tell from a real value.
 */
#include "support/TestSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace varnel::test {

int ProcessId() { return static_cast<int>(getpid()); }

int OpenDescriptorCount() {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) {
    throw std::runtime_error(std::string("opendir /proc/self/fd: ") + std::strerror(errno));
  }
  int count = 0;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(directory);
  // The directory stream holds a descriptor of its own, which /proc/self/fd lists too, so one is
  // taken off.
  return count - 1;
}

long ResidentKiB() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[8192];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  // The leading newline ties the match to the start of a line; the seven characters matched are
  // skipped and strtol passes over the blanks before the number.
  const char* line = std::strstr(text, "\nVmRSS:");
  return line == nullptr ? -1 : std::strtol(line + 7, nullptr, 10);
}

std::string Cp932ToUtf8(std::string_view bytes) {
  const iconv_t converter = iconv_open("UTF-8", "CP932");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    throw std::runtime_error(std::string("iconv_open CP932: ") + std::strerror(errno));
  }
  std::string in(bytes);
  std::string out(in.size() * 4 + 4, '\0');
  char* inAt = in.data();
  size_t inLeft = in.size();
  char* outAt = out.data();
  size_t outLeft = out.size();
  const size_t result = iconv(converter, &inAt, &inLeft, &outAt, &outLeft);
  // Saved at once, because iconv_close may overwrite errno before the message is built.
  const int error = errno;
  iconv_close(converter);
  if (result == static_cast<size_t>(-1)) {
    return "<invalid CP932 at byte " + std::to_string(in.size() - inLeft) + ": " +
           std::strerror(error) + ">";
  }
  out.resize(out.size() - outLeft);
  return out;
}

std::string TemporaryRoot() { return "/tmp"; }

void DefaultBrokenPipeAction() { signal(SIGPIPE, SIG_DFL); }

bool ReceiveReportsAReset() { return true; }

int NoDelayOption(socketapi::TSocket socket) {
  int on = 0;
  socklen_t length = sizeof on;
  if (getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &on, &length) != 0) return -1;
  return on != 0 ? 1 : 0;
}

long UnacknowledgedBytes(socketapi::TSocket socket) {
  int unsent = 0;
  // SIOCOUTQ counts bytes the peer has not acknowledged, including those already sent.
  if (ioctl(static_cast<int>(socket), SIOCOUTQ, &unsent) != 0) return -1;
  return unsent;
}

std::vector<std::string> LimitedAddressSpaceCommand(const std::string& program, int64_t bytes) {
  return {"/usr/bin/prlimit", "--as=" + std::to_string(bytes), program};
}

int CreateOutputFile(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

void CloseOutputFile(int fd) { close(fd); }

}  // namespace varnel::test
