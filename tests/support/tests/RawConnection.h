#pragma once

// A raw TCP endpoint and the small socket steps around it, for the tests of the fixtures
// themselves (FixturesTest.cpp, and posix/FixturesTest.cpp for the real servers).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "gtest/gtest.h"
#include "support/LoopbackAddress.h"
#include "support/PortLine.h"
#include "support/TestSocket.h"
#include "varnel/net/IdStack.h"
#include "varnel/net/SocketApi.h"

namespace varnel::test {

using socketapi::kNoSocket;
using socketapi::TSocket;

inline constexpr int kWaitMs = 10000;

// A raw TCP endpoint with bounded waits; every failure is a gtest failure, never a hang.
class RawConnection {
 public:
  explicit RawConnection(TSocket socket) : Socket_(socket) {}
  RawConnection(const std::string& address, int port) {
    TestSocket socket = TestSocket::For(address);
    EXPECT_EQ(socket.Connect(address, port, kWaitMs), 0) << address << ":" << port;
    Socket_ = socket.Release();
  }
  ~RawConnection() {
    if (Socket_ != kNoSocket) socketapi::Close(Socket_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void Write(const std::string& line) { WriteRaw(line + "\r\n"); }
  void WriteRaw(const std::string& bytes) {
    // The bytes are few, so that one send takes them even on a non-blocking socket.
    EXPECT_EQ(socketapi::Send(Socket_, bytes.data(), bytes.size()),
              static_cast<long>(bytes.size()));
  }

  // Reads one reply, multi-line or not, and returns its last line without the line end.
  std::string ReadReply() {
    for (;;) {
      const std::string line = ReadLine();
      if (line.size() < 4 || line[3] != '-') {
        return line;
      }
    }
  }

  std::string ReadLine() {
    for (;;) {
      const std::size_t end = Pending_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = Pending_.substr(0, end);
        Pending_.erase(0, end + 2);
        return line;
      }
      if (!Receive()) {
        return "(closed) " + std::exchange(Pending_, std::string());
      }
    }
  }

  // Reads until the peer closes.
  std::string ReadAll() {
    while (Receive()) {
    }
    return std::exchange(Pending_, std::string());
  }

  // How the stream ended, once a read met its end: "closed" (the peer's orderly close), "reset",
  // or empty while it has not ended.
  const std::string& End() const { return End_; }

  // Whether anything arrives within `ms` milliseconds, the end of the stream included.
  bool Silent(int ms) {
    socketapi::TPollEntry entry{Socket_, socketapi::kPollIn, 0};
    return socketapi::Poll(&entry, 1, ms) == 0;
  }

  // Closes the connection with a reset when unread bytes remain, as a client that gives up does.
  void Close() {
    socketapi::Close(Socket_);
    Socket_ = kNoSocket;
  }

 private:
  bool Receive() {
    socketapi::TPollEntry entry{Socket_, socketapi::kPollIn, 0};
    if (socketapi::Poll(&entry, 1, kWaitMs) != 1) {
      ADD_FAILURE() << "nothing received within " << kWaitMs << " ms";
      return false;
    }
    char buffer[4096];
    const long received = socketapi::Recv(Socket_, buffer, sizeof buffer);
    if (received <= 0) {
      const int32_t error = received == 0 ? 0 : socketapi::LastError();
      End_ = received == 0 ? "closed" : error == kWSAECONNRESET ? "reset" : SocketErrorText(error);
      return false;
    }
    Pending_.append(buffer, static_cast<std::size_t>(received));
    return true;
  }

  TSocket Socket_ = kNoSocket;
  std::string Pending_;
  std::string End_;
};

// Accepts one connection on a listening socket, bounded.
inline TSocket AcceptBounded(TSocket listener) {
  socketapi::TPollEntry entry{listener, socketapi::kPollIn, 0};
  if (socketapi::Poll(&entry, 1, kWaitMs) != 1) {
    ADD_FAILURE() << "no connection within " << kWaitMs << " ms";
    return kNoSocket;
  }
  return socketapi::Accept(listener, nullptr);
}

// The address and port of a 227 reply, from the fields in its parentheses.
inline void ParsePassive(const std::string& reply, std::string& address, int& port) {
  const std::size_t open = reply.find('(');
  const std::size_t end = reply.find(')', open);
  ASSERT_NE(end, std::string::npos) << reply;
  ASSERT_TRUE(
      ParsePortFields(std::string_view(reply).substr(open + 1, end - open - 1), address, port))
      << reply;
}

// The port of a 229 reply, "(|||port|)"; only the form ExtendedPassiveLine writes.
inline void ParseExtendedPassive(const std::string& reply, int& port) {
  const std::size_t open = reply.find("(|||");
  const std::size_t end = reply.find("|)", open);
  ASSERT_NE(open, std::string::npos) << reply;
  ASSERT_NE(end, std::string::npos) << reply;
  port = std::stoi(reply.substr(open + 4, end - open - 4));
}

// A listening socket on `address`: by default 127.0.0.1, the local address a client on this
// machine announces on IPv4.
inline TSocket ListenOnClientAddress(const std::string& address = "127.0.0.1") {
  const TSocket listener = socketapi::OpenStream(FamilyOf(address));
  EXPECT_EQ(socketapi::Bind(listener, MakeAddress(address, 0)), 0);
  EXPECT_EQ(socketapi::Listen(listener, 1), 0);
  return listener;
}

}  // namespace varnel::test
