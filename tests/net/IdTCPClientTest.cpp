/*
 * Drives a TIdTCPClient over real loopback sockets and checks what it reports, what it raises and
 * what it leaves behind. A LoopbackPeer stands at the other end where bytes must flow, and a
 * RefusingAddress supplies a port that turns the connect away. EventLog flattens the client's
 * callbacks into one ordered list of strings, so a test can compare a whole sequence at once.
 * Raised turns an exception into text, which is compared with kRefused or with what SocketError
 * builds. Descriptor counts taken before and after show that a failed or finished connection gave
 * its socket back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/ExceptionCheck.h"
#include "support/LoopbackAddress.h"
#include "support/LoopbackPeer.h"
#include "support/RefusingAddress.h"
#include "support/TestBytes.h"
#include "support/TestSystem.h"
#include "varnel/net/IdStack.h"
#include "varnel/net/IdTCPClient.h"

namespace varnel {
namespace {

using test::LoopbackPeer;
using test::NoDelayOption;
using test::OpenDescriptorCount;
using test::Raised;
using test::RefusingAddress;

// Records the statuses and the connect and disconnect events of a client, in order.
struct EventLog {
  // The handlers capture this object's address, so a copy of a log would stay as it was while
  // events kept going to the original.
  explicit EventLog(TIdTCPClient& client) {
    client.SetOnStatus([this](TIdComponent&, TIdStatus status, const std::string& text) {
      // The status number leads the text, as in "2 Connected."; the two events below carry no
      // number, which keeps them apart from statuses in the same list.
      Events.push_back(std::to_string(static_cast<int>(status)) + " " + text);
    });
    client.SetOnConnected([this](TComponent&) { Events.push_back("OnConnected"); });
    client.SetOnDisconnected([this](TComponent&) { Events.push_back("OnDisconnected"); });
  }
  std::vector<std::string> Events;
};

// What connecting to a port that refuses raises.
const std::string kRefused = "EIdSocketError(10061): Socket Error # 10061\r\nConnection refused.";

// The description of the socket error `number`, with the message the socket layer gives it.
std::string SocketError(int32_t number) {
  // The wording comes from TIdStack itself, so a comparison with this pins the error number and
  // the exception class; kRefused spells its wording out and pins that too.
  return "EIdSocketError(" + std::to_string(number) + "): " + TIdStack::SocketErrorMessage(number);
}

TEST(IdTCPClientConnect, ReportsStatusesFiresOnConnectedAndKnowsBothEnds) {
  LoopbackPeer peer;
  TIdTCPClient client;
  EventLog log(client);
  peer.Connect(client);

  // A dotted host is not resolved, so there is no "Resolving" status.
  EXPECT_EQ(log.Events, (std::vector<std::string>{"1 Connecting to " + peer.Address() + ".",
                                                  "2 Connected.", "OnConnected"}));
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.SocketHandle().PeerIP(), peer.Address());
  EXPECT_EQ(client.SocketHandle().PeerPort(), peer.Port());
  EXPECT_EQ(client.SocketHandle().IP(), peer.ClientAddress());
  EXPECT_EQ(client.SocketHandle().Port(), peer.ClientPort());

  // The connection carries bytes both ways.
  client.WriteLine("hello");
  // Seven bytes are the five letters and the CR LF that WriteLine adds; ReadLine below takes the
  // line end off again.
  EXPECT_EQ(peer.Receive(7), "hello\r\n");
  peer.Send("world\r\n");
  EXPECT_EQ(client.ReadLine(), "world");
}

TEST(IdTCPClientConnect, NamesAreResolvedWithAStatusOfTheirOwn) {
  // A refusing port on 127.0.0.1 lets a name be dialled without any server on that address.
  const RefusingAddress port(0, "127.0.0.1");
  // The lookup must ignore case, while the status must repeat the name exactly as it was set.
  const char* names[] = {"localhost", "LOCALHOST", "LocalHost"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    TIdTCPClient client;
    EventLog log(client);
    client.SetHost(name);
    client.SetPort(port.Port());
    EXPECT_EQ(Raised([&] { client.OpenConnection(); }), kRefused);
    // Stops the test before the two lookups by index below could run past the end of a shorter
    // list.
    ASSERT_GE(log.Events.size(), 2u);
    EXPECT_EQ(log.Events[0], std::string("0 Resolving hostname ") + name + ".");
    EXPECT_EQ(log.Events[1], "1 Connecting to 127.0.0.1.");
  }
}

TEST(IdTCPClientConnect, RefusedConnectionRaisesClosesAndLeaksNothing) {
  const RefusingAddress port(0, "127.0.0.1");
  const int descriptors = OpenDescriptorCount();
  {
    TIdTCPClient client;
    EventLog log(client);
    client.SetHost("127.0.0.1");
    client.SetPort(port.Port());
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(testing::Message() << "attempt " << attempt);
      log.Events.clear();
      EXPECT_EQ(Raised([&] { client.OpenConnection(); }), kRefused);
      EXPECT_FALSE(client.SocketHandle().HandleAllocated());
      EXPECT_FALSE(client.IsConnected());
      // The socket had been made, so closing it reports the close (with no peer address yet).
      EXPECT_EQ(log.Events,
                (std::vector<std::string>{"1 Connecting to 127.0.0.1.", "3 Disconnecting from .",
                                          "4 Not connected.", "OnDisconnected"}));
    }
    // Counted while the client still exists, so it is the failed connect, not the destructor, that
    // must have released the socket.
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST(IdTCPClientConnect, BadSettingsFailBeforeOrAtTheConnectAndLeaveItClosed) {
  struct Case {
    const char* name;
    std::string host;
    int32_t port;
    std::string boundIP;
    int32_t errorNumber;
  };
  // Port 21 needs no server here: each expected number differs from the 10061 of a refused
  // connect, so the setting itself must be what fails. 65536 is the first value beyond 16 bits and
  // would become 0 if it were cut to them. Names under "invalid" are reserved never to resolve.
  const Case cases[] = {
      {"unresolvable host", "no-such-host.invalid", 21, "", 11001},
      {"port 0", "127.0.0.1", 0, "", 10022},
      {"port above 65535", "127.0.0.1", 65536, "", 10022},
      {"bound address that is not dotted", "127.0.0.1", 21, "not-an-address", 10049},
      // A socket takes addresses of its own family alone.
      {"IPv4 bound address, IPv6 host", "::1", 21, "127.0.0.1", 10047},
      {"IPv6 bound address, IPv4 host", "127.0.0.1", 21, "::1", 10047},
  };
  const int descriptors = OpenDescriptorCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdTCPClient client;
    client.SetHost(c.host);
    client.SetPort(c.port);
    client.SetBoundIP(c.boundIP);
    EXPECT_EQ(Raised([&] { client.OpenConnection(); }), SocketError(c.errorNumber));
    EXPECT_FALSE(client.SocketHandle().HandleAllocated());
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST(IdTCPClientConnect, SecondOpenConnectionIsRefusedAndKeepsTheConnection) {
  LoopbackPeer peer;
  TIdTCPClient client;
  peer.Connect(client);
  peer.Send("early");
  ASSERT_GT(client.ReceiveChunk(true, 5000, true, nullptr), 0);
  const TIdStackSocketHandle handle = client.SocketHandle().Handle();
  EXPECT_EQ(Raised([&] { client.OpenConnection(); }), "EIdAlreadyConnected: Already connected.");
  // Neither the socket nor the buffered bytes were touched.
  EXPECT_EQ(client.SocketHandle().Handle(), handle);
  EXPECT_TRUE(client.IsConnected());
  client.WriteLine("still here");
  EXPECT_EQ(peer.Receive(12), "still here\r\n");
}

TEST(IdTCPClientConnect, ReconnectAfterACloseStartsClean) {
  LoopbackPeer peer;
  TIdTCPClient client;
  peer.Connect(client);
  // Bytes buffered on the first connection are forgotten by the next connect.
  peer.Send("stale\r\nleft");
  EXPECT_EQ(client.ReadLine(), "stale");
  ASSERT_EQ(client.PendingView(), "left");
  client.CloseConnection();
  peer.Connect(client);
  // Checked before anything new is sent. If "left" had survived, the ReadLine below would give
  // "leftfresh".
  EXPECT_EQ(client.PendingCount(), 0);
  peer.Send("fresh\r\n");
  EXPECT_EQ(client.ReadLine(), "fresh");
}

TEST(IdTCPClientConnect, UseNagleFalseSwitchesNoDelayOn) {
  for (const bool useNagle : {true, false}) {
    SCOPED_TRACE(useNagle ? "UseNagle" : "no Nagle");
    LoopbackPeer peer;
    TIdTCPClient client;
    EXPECT_TRUE(client.UseNagle());
    client.SetUseNagle(useNagle);
    peer.Connect(client);
    const int noDelay = NoDelayOption(client.SocketHandle().Handle());
    // Without this, a failed query would pass for the first case, since -1 == 1 is false and so is
    // !useNagle.
    ASSERT_NE(noDelay, -1);
    EXPECT_EQ(noDelay == 1, !useNagle);
  }
}

TEST(IdTCPClientConnectAndReadAll, GivesEverythingUntilTheServerClosesThenCloses) {
  const int descriptors = OpenDescriptorCount();
  {
    LoopbackPeer peer;
    TIdTCPClient client;
    EventLog log(client);
    client.SetHost(peer.Address());
    client.SetPort(peer.Port());
    const std::string text = test::PatternBytes(20000);
    // ConnectAndReadAll returns only once the server has closed, so the peer has to accept, send
    // and close while the call is running. The text is captured by value, which gives the
    // background work its own copy.
    peer.Background([text](LoopbackPeer& p) {
      p.Accept();
      p.SendPieces(text, 3000);
      p.Close();
    });
    EXPECT_EQ(client.ConnectAndReadAll(), text);
    EXPECT_EQ(peer.Errors(), "");
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(log.Events.back(), "OnDisconnected");
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST(IdTCPClientConnectAndReadAll, ClosesWhenTheConnectFails) {
  const RefusingAddress port(0, "127.0.0.1");
  TIdTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(port.Port());
  EXPECT_EQ(Raised([&] { client.ConnectAndReadAll(); }), kRefused);
  EXPECT_FALSE(client.SocketHandle().HandleAllocated());
}

TEST(IdTCPClientSocks, ProxiesOtherThanNoneAreRefusedWithoutASocket) {
  TIdTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(21);
  client.SocksInfo().SetVersion(TSocksVersion::svSocks5);
  // A plain EIdException without a number: the refusal comes from the client's own check, not from
  // a socket call.
  EXPECT_EQ(Raised([&] { client.OpenConnection(); }),
            "EIdException: SOCKS proxy connections are not supported.");
  EXPECT_FALSE(client.SocketHandle().HandleAllocated());

  TSocksInfo copy;
  copy.Assign(client.SocksInfo());
  EXPECT_EQ(copy.Version(), TSocksVersion::svSocks5);
  // The test never set a port, so 1080 is the default, and Assign must carry it along with the
  // changed version or leave it intact.
  EXPECT_EQ(copy.Port(), 1080);
}

}  // namespace
}  // namespace varnel
