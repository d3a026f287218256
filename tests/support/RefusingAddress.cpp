#include "support/RefusingAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "support/LoopbackAddress.h"

namespace varnel::test {

namespace {

// Random addresses tried before giving up; one whose port is taken is given up for another.
constexpr int kAttempts = 64;

// A socket bound to address:port, not listening; -1 with `error` set when it cannot be bound.
int BindOnly(const std::string& address, int port, int& error) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
    error = EINVAL;
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) return fd;
  error = errno;
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

RefusingAddress::RefusingAddress(int port, const std::string& address) {
  const int attempts = address.empty() ? kAttempts : 1;
  std::string tried;
  int error = 0;
  for (int attempt = 0; attempt < attempts && Fd_ < 0; ++attempt) {
    tried = address.empty() ? RandomLoopbackAddress() : address;
    Fd_ = BindOnly(tried, port, error);
  }
  if (Fd_ < 0) {
    throw std::runtime_error("cannot bind " + tried + ":" + std::to_string(port) + ": " +
                             std::strerror(error));
  }
  Address_ = tried;
  Port_ = BoundPort(Fd_);
}

RefusingAddress::~RefusingAddress() { close(Fd_); }

}  // namespace varnel::test
