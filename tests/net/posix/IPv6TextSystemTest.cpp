// The socket layer's own IPv6 text against the system's (inet_pton, inet_ntop), on many addresses
// and many strings: both systems the library runs on must read and write every address alike, so
// the layer has a parser of its own, and the C library is the witness that it is right.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "varnel/net/SocketApi.h"

namespace varnel {
namespace {

using socketapi::TIP6;

// An address with zero groups in runs, where the canonical form has its choices to make.
TIP6 RandomAddress(std::mt19937& random) {
  TIP6 ip{};
  for (int g = 0; g < 8; ++g) {
    const unsigned kind = random() % 4;
    const uint16_t value = kind == 0   ? 0
                           : kind == 1 ? static_cast<uint16_t>(random() % 16)
                                       : static_cast<uint16_t>(random());
    ip[2 * g] = static_cast<uint8_t>(value >> 8);
    ip[2 * g + 1] = static_cast<uint8_t>(value & 0xFF);
  }
  return ip;
}

std::string SystemText(const TIP6& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  in6_addr packed;
  std::memcpy(&packed, ip.data(), ip.size());
  inet_ntop(AF_INET6, &packed, text, sizeof text);
  return text;
}

// The C library writes the last 32 bits of "::a.b.c.d" (an old, withdrawn form) in dotted form
// too; the layer writes them as groups, as the canonical form asks of anything but a mapped
// address.
bool SystemWritesDotted(const TIP6& ip) {
  for (int i = 0; i < 12; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[12] != 0 || ip[13] != 0;
}

TEST(IPv6TextSystem, WritesWhatTheSystemWritesAndReadsItBack) {
  std::mt19937 random(20270103);
  for (int round = 0; round < 20000; ++round) {
    const TIP6 ip = RandomAddress(random);
    const std::string text = socketapi::FormatIP6(ip);
    if (!SystemWritesDotted(ip)) {
      ASSERT_EQ(text, SystemText(ip)) << "round " << round;
    }
    TIP6 back{};
    ASSERT_TRUE(socketapi::ParseIP6(text, back)) << text;
    ASSERT_EQ(back, ip) << text;
  }
}

// Strings made of the characters of IPv6 text: the layer takes exactly what the system takes,
// except dotted parts with leading zeros ("::1.02.3.4"), which it reads in decimal as it reads
// every dotted address, where the system refuses them.
TEST(IPv6TextSystem, TakesWhatTheSystemTakes) {
  static constexpr char kAlphabet[] = "0123456789abcdefABCDEF::::..";
  std::mt19937 random(42);
  int taken = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    const size_t length = 1 + random() % 24;
    for (size_t i = 0; i < length; ++i) text += kAlphabet[random() % (sizeof kAlphabet - 1)];
    in6_addr packed;
    const bool system = inet_pton(AF_INET6, text.c_str(), &packed) == 1;
    TIP6 ip{};
    const bool layer = socketapi::ParseIP6(text, ip);
    if (layer && !system && text.find(".0") != std::string::npos) continue;
    ASSERT_EQ(layer, system) << "\"" << text << "\"";
    if (layer) {
      ++taken;
      ASSERT_EQ(std::memcmp(ip.data(), &packed, ip.size()), 0) << text;
    }
  }
  // The strings must reach the accepting paths too, or the comparison says little.
  EXPECT_GT(taken, 1000);
}

// A dual-stack socket (one that takes IPv4 too, as the system's default IPv6 socket does) gives an
// IPv4 peer as an IPv4-mapped address; the layer gives it back as the IPv4 address it is, so that
// a peer's address has one text whatever socket met it.
TEST(IPv6TextSystem, AnIPv4PeerOfADualStackSocketIsItsIPv4Address) {
  const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int off = 0;
  ASSERT_EQ(setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socketapi::TAddress bound;
  ASSERT_EQ(socketapi::LocalAddress(listener, bound), 0);
  EXPECT_EQ(bound.Family, socketapi::TFamily::IPv6);

  const socketapi::TSocket client = socketapi::OpenStream(socketapi::TFamily::IPv4);
  socketapi::TAddress server;
  ASSERT_TRUE(socketapi::ParseAddress("127.0.0.1", server));
  server.Port = bound.Port;
  ASSERT_EQ(socketapi::Connect(client, server), 0);
  socketapi::TAddress peer;
  const socketapi::TSocket accepted = socketapi::Accept(listener, &peer);
  ASSERT_NE(accepted, socketapi::kNoSocket);
  EXPECT_EQ(peer.Family, socketapi::TFamily::IPv4);
  EXPECT_EQ(socketapi::FormatAddress(peer), "127.0.0.1");
  socketapi::TAddress local;
  ASSERT_EQ(socketapi::LocalAddress(client, local), 0);
  EXPECT_EQ(peer.Port, local.Port);
  socketapi::TAddress again;
  ASSERT_EQ(socketapi::PeerAddress(accepted, again), 0);
  EXPECT_EQ(socketapi::FormatAddress(again), "127.0.0.1");
  socketapi::Close(accepted);
  socketapi::Close(client);
  close(listener);
}

}  // namespace
}  // namespace varnel
