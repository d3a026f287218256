#include "support/LoopbackAddress.h"

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/TestSocket.h"
#include "support/TestSystem.h"
#include "varnel/net/IdStack.h"

namespace varnel::test {

namespace {

constexpr int kClaimAttempts = 64;

std::mt19937& Generator() {
  // Seeded per thread from the system's entropy and the process id, so processes started in the
  // same instant still pick different addresses.
  thread_local std::mt19937 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), static_cast<unsigned>(ProcessId())};
    return std::mt19937(seed);
  }();
  return generator;
}

}  // namespace

std::string RandomLoopbackAddress() {
  // These ranges leave 254 * 256 * 254 = 16,516,096 addresses, so two claims rarely draw the same
  // one.
  std::uniform_int_distribution<int> a(1, 254);
  std::uniform_int_distribution<int> b(0, 255);
  std::uniform_int_distribution<int> c(1, 254);
  return "127." + std::to_string(a(Generator())) + "." + std::to_string(b(Generator())) + "." +
         std::to_string(c(Generator()));
}

std::string ClaimLoopbackPort(int port, socketapi::TSocket& socket) {
  std::string lastError;
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    const std::string address = RandomLoopbackAddress();
    const socketapi::TSocket s = socketapi::OpenStream();
    if (s == socketapi::kNoSocket) {
      throw std::runtime_error("socket: " + SocketErrorText(socketapi::LastError()));
    }
    // Lets a port in TIME_WAIT from an earlier test be bound again; a listening port stays refused.
    socketapi::SetReuseAddress(s, true);
    // The caller's socket is set only once both calls succeed; a throw leaves it as it was.
    if (socketapi::Bind(s, MakeAddress(address, port)) == 0 && socketapi::Listen(s, 8) == 0) {
      socket = s;
      return address;
    }
    // Read before Close, which may replace the last error.
    const int32_t error = socketapi::LastError();
    socketapi::Close(s);
    lastError = address + ":" + std::to_string(port) + ": " + SocketErrorText(error);
    // Only a taken port is cured by another address. Other errors, such as lacking the right to
    // bind port 21, would recur, so they end the loop at once.
    if (error != kWSAEADDRINUSE) {
      break;
    }
  }
  throw std::runtime_error("cannot bind a loopback address: " + lastError);
}

std::string ClaimLoopbackPort21(socketapi::TSocket& socket) {
  return ClaimLoopbackPort(21, socket);
}

socketapi::TSocket ClaimPort21(const std::string& address, int waitMs) {
  const socketapi::TAddress local = MakeAddress(address, 21);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const socketapi::TSocket s = socketapi::OpenStream(local.Family);
    if (s == socketapi::kNoSocket) {
      throw std::runtime_error("socket: " + SocketErrorText(socketapi::LastError()));
    }
    socketapi::SetReuseAddress(s, true);
    if (socketapi::Bind(s, local) == 0 && socketapi::Listen(s, 8) == 0) return s;
    const int32_t error = socketapi::LastError();
    socketapi::Close(s);
    if (error != kWSAEADDRINUSE || std::chrono::steady_clock::now() >= until) {
      throw std::runtime_error("cannot listen on port 21 of " + address + ": " +
                               SocketErrorText(error));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

socketapi::TSocket ClaimLoopbackListener() {
  socketapi::TSocket socket = socketapi::kNoSocket;
  ClaimLoopbackPort(0, socket);
  return socket;
}

int BoundPort(socketapi::TSocket socket) {
  socketapi::TAddress local;
  if (socketapi::LocalAddress(socket, local) != 0) {
    throw std::runtime_error("getsockname: " + SocketErrorText(socketapi::LastError()));
  }
  return local.Port;
}

}  // namespace varnel::test
