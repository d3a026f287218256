#include "support/TestSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace varnel::test {

namespace {

sockaddr_in MakeAddress(const std::string& address, int port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &result.sin_addr);
  return result;
}

}  // namespace

TestSocket::TestSocket() : Fd_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
  if (Fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
}

TestSocket::~TestSocket() {
  if (Fd_ >= 0) close(Fd_);
}

TestSocket::TestSocket(TestSocket&& other) noexcept : Fd_(std::exchange(other.Fd_, -1)) {}

TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
  if (this != &other) {
    if (Fd_ >= 0) close(Fd_);
    Fd_ = std::exchange(other.Fd_, -1);
  }
  return *this;
}

int TestSocket::Release() { return std::exchange(Fd_, -1); }

int TestSocket::BindTo(const std::string& address) {
  const sockaddr_in local = MakeAddress(address, 0);
  return bind(Fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : errno;
}

int TestSocket::StartConnect(const std::string& address, int port) {
  const sockaddr_in peer = MakeAddress(address, port);
  return connect(Fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 ? 0 : errno;
}

int TestSocket::ConnectResult() const {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(Fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

int TestSocket::Connect(const std::string& address, int port, int boundMs) {
  const int started = StartConnect(address, port);
  if (started != EINPROGRESS) return started;
  pollfd entry{Fd_, POLLOUT, 0};
  int ready;
  while ((ready = poll(&entry, 1, boundMs)) < 0 && errno == EINTR) {
  }
  return ready > 0 ? ConnectResult() : ETIMEDOUT;
}

std::string TestSocket::LocalIP() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(Fd_, reinterpret_cast<sockaddr*>(&local), &length);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return text;
}

int TestSocket::LocalPort() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(Fd_, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

void TestSocket::Reset() {
  if (Fd_ >= 0) CloseWithReset(std::exchange(Fd_, -1));
}

void CloseWithReset(int fd) {
  const linger immediate{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
  close(fd);
}

int ConnectError(const std::string& address, int port, int boundMs) {
  return TestSocket().Connect(address, port, boundMs);
}

}  // namespace varnel::test
