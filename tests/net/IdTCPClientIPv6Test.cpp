// A client on IPv6: an address of the family connects without a lookup, both ends are known in
// their canonical text, and a refused connect leaves nothing behind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ExceptionCheck.h"
#include "support/LoopbackAddress.h"
#include "support/RefusingAddress.h"
#include "support/TestSystem.h"
#include "varnel/net/IdTCPClient.h"
#include "varnel/net/SocketApi.h"

namespace varnel {
namespace {

using test::OpenDescriptorCount;
using test::Raised;

// A socket listening on ::1, on a port the system chooses.
class IPv6LoopbackPort {
 public:
  IPv6LoopbackPort() : Socket_(socketapi::OpenStream(socketapi::TFamily::IPv6)) {
    socketapi::TAddress address;
    if (Socket_ == socketapi::kNoSocket || !socketapi::ParseAddress("::1", address) ||
        socketapi::Bind(Socket_, address) != 0 || socketapi::Listen(Socket_, 4) != 0 ||
        socketapi::LocalAddress(Socket_, address) != 0) {
      ADD_FAILURE() << "no socket on ::1: " << socketapi::LastError();
    }
    Port_ = address.Port;
  }
  ~IPv6LoopbackPort() { socketapi::Close(Socket_); }
  IPv6LoopbackPort(const IPv6LoopbackPort&) = delete;
  IPv6LoopbackPort& operator=(const IPv6LoopbackPort&) = delete;

  socketapi::TSocket Socket() const { return Socket_; }
  int Port() const { return Port_; }

 private:
  socketapi::TSocket Socket_;
  int Port_ = 0;
};

TEST(IdTCPClientIPv6, ConnectsToAnAddressWithoutALookupAndKnowsBothEnds) {
  const IPv6LoopbackPort server;
  TIdTCPClient client;
  std::vector<std::string> statuses;
  client.SetOnStatus([&](TIdComponent&, TIdStatus status, const std::string& text) {
    statuses.push_back(std::to_string(static_cast<int>(status)) + " " + text);
  });
  client.SetHost("0:0::1");
  client.SetPort(server.Port());
  client.OpenConnection();
  EXPECT_EQ(statuses, (std::vector<std::string>{"1 Connecting to 0:0::1.", "2 Connected."}));
  EXPECT_EQ(client.SocketHandle().IPVersion(), TIdIPVersion::IPv6);
  EXPECT_EQ(client.SocketHandle().PeerIP(), "::1");
  EXPECT_EQ(client.SocketHandle().PeerPort(), server.Port());
  EXPECT_EQ(client.SocketHandle().IP(), "::1");

  socketapi::TAddress from;
  const socketapi::TSocket accepted = socketapi::Accept(server.Socket(), &from);
  ASSERT_NE(accepted, socketapi::kNoSocket);
  EXPECT_EQ(socketapi::FormatAddress(from), "::1");
  EXPECT_EQ(from.Port, client.SocketHandle().Port());
  client.WriteLine("hello");
  char received[7] = {};
  EXPECT_EQ(socketapi::Recv(accepted, received, sizeof received), 7);
  EXPECT_EQ(std::string(received, sizeof received), "hello\r\n");
  socketapi::Close(accepted);
  client.CloseConnection();
}

// An IPv4 address written as IPv6 ("::ffff:127.0.0.1") is reached over IPv4: refused there, where
// an IPv6 socket that took IPv6 alone would have found no route.
TEST(IdTCPClientIPv6, ARefusedConnectRaisesClosesAndLeaksNothing) {
  const test::RefusingAddress refusingIPv6(0, test::kIPv6Loopback);
  const test::RefusingAddress refusingIPv4(0, "127.0.0.1");
  struct Case {
    std::string host;
    int port;
  };
  const Case cases[] = {{"::1", refusingIPv6.Port()}, {"::ffff:127.0.0.1", refusingIPv4.Port()}};
  const int descriptors = OpenDescriptorCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    TIdTCPClient client;
    client.SetHost(c.host);
    client.SetPort(c.port);
    EXPECT_EQ(Raised([&] { client.OpenConnection(); }),
              "EIdSocketError(10061): Socket Error # 10061\r\nConnection refused.");
    EXPECT_FALSE(client.SocketHandle().HandleAllocated());
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

}  // namespace
}  // namespace varnel
