#include "support/LoopbackAddress.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace varnel::test {

namespace {

constexpr int kClaimAttempts = 64;

std::mt19937& Generator() {
  // Seeded per thread from the system's entropy and the process id, so processes started in the
  // same instant still pick different addresses.
  thread_local std::mt19937 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), static_cast<unsigned>(getpid())};
    return std::mt19937(seed);
  }();
  return generator;
}

}  // namespace

std::string RandomLoopbackAddress() {
  std::uniform_int_distribution<int> a(1, 254);
  std::uniform_int_distribution<int> b(0, 255);
  std::uniform_int_distribution<int> c(1, 254);
  return "127." + std::to_string(a(Generator())) + "." + std::to_string(b(Generator())) + "." +
         std::to_string(c(Generator()));
}

std::string ClaimLoopbackPort(int port, int& fd) {
  std::string lastError;
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    const std::string address = RandomLoopbackAddress();
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    // Lets a port in TIME_WAIT from an earlier test be bound again; a listening port stays refused.
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
        listen(s, 8) == 0) {
      fd = s;
      return address;
    }
    const int error = errno;
    close(s);
    lastError = address + ":" + std::to_string(port) + ": " + std::strerror(error);
    if (error != EADDRINUSE) {
      break;
    }
  }
  throw std::runtime_error("cannot bind a loopback address: " + lastError);
}

std::string ClaimLoopbackPort21(int& fd) { return ClaimLoopbackPort(21, fd); }

int ClaimLoopbackListener() {
  int fd = -1;
  ClaimLoopbackPort(0, fd);
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
  }
  return ntohs(local.sin_port);
}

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
  return count - 1;
}

}  // namespace varnel::test
