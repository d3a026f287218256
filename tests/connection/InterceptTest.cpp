#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/ExceptionCheck.h"
#include "support/LeakCheckedTest.h"
#include "support/LoopbackPeer.h"
#include "support/TestBytes.h"
#include "support/TestSystem.h"
#include "varnel/connection/IdConnectionIntercept.h"
#include "varnel/connection/IdTCPConnection.h"
#include "varnel/net/IdSocketHandle.h"
#include "varnel/net/IdTCPClient.h"
#include "varnel/runtime/MemoryStream.h"

namespace varnel {
namespace {

using test::LoopbackLink;
using test::LoopbackPeer;
using test::Raised;
using test::RecordingIntercept;
using Lines = std::vector<std::string>;

std::string Xor(std::string bytes) {
  for (char& c : bytes) c = static_cast<char>(c ^ 0x5A);
  return bytes;
}

// Takes over sending and receiving and scrambles every byte on the wire, so that only a peer that
// knows the scheme can talk to the connection.
class XorIntercept : public TIdConnectionIntercept {
 public:
  XorIntercept() {
    SetInterceptsReceive(true);
    SetInterceptsSend(true);
  }
  long RecvInstead(TIdSocketHandle& handle, char* buffer, int32_t count) override {
    const long n = handle.Recv(buffer, static_cast<size_t>(count));
    for (long i = 0; i < n; ++i) buffer[i] = static_cast<char>(buffer[i] ^ 0x5A);
    return n;
  }
  long SendInstead(TIdSocketHandle& handle, const char* data, int32_t count) override {
    const std::string wire = Xor(std::string(data, static_cast<size_t>(count)));
    return handle.Send(wire.data(), wire.size());
  }
};

// A peer that exists only in memory: it has sent `script` and then closed, and keeps what it is
// sent. It never touches the handle, which holds no socket when the connection was opened on it.
class MemoryPeer : public RecordingIntercept {
 public:
  explicit MemoryPeer(std::string script) : Script_(std::move(script)) {
    SetInterceptsReceive(true);
    SetInterceptsSend(true);
  }
  long RecvInstead(TIdSocketHandle& /*handle*/, char* buffer, int32_t count) override {
    const size_t n = std::min(Script_.size() - Taken_, static_cast<size_t>(count));
    std::memcpy(buffer, Script_.data() + Taken_, n);
    Taken_ += n;
    return static_cast<long>(n);
  }
  long SendInstead(TIdSocketHandle& /*handle*/, const char* data, int32_t count) override {
    Wire += std::string(data, static_cast<size_t>(count));
    return count;
  }
  std::string Wire;

 private:
  std::string Script_;
  size_t Taken_ = 0;
};

using InterceptAlone = test::LeakCheckedTest;

TEST_F(InterceptAlone, ACommandAndItsRepliesGoThroughTheInterceptWithNoSocket) {
  const int descriptors = test::OpenDescriptorCount();
  MemoryPeer peer("220-Hello\r\n220 Ready\r\n331 Password\r\npartial");
  TIdTCPConnection connection;
  int disconnects = 0;
  connection.SetOnDisconnected([&disconnects](TComponent&) { ++disconnects; });
  connection.SetIntercept(&peer);
  connection.SetInterceptEnabled(true);
  connection.OpenOnIntercept();
  EXPECT_TRUE(connection.IsConnected());
  EXPECT_FALSE(connection.SocketHandle().HandleAllocated());

  EXPECT_EQ(connection.ReadReply({220}), 220);
  EXPECT_EQ(connection.ExecuteCommand("USER x", {331}), 331);
  EXPECT_EQ(peer.Wire, "USER x\r\n");
  EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
  EXPECT_EQ(Raised([&] { connection.OpenOnIntercept(); }),
            "EIdAlreadyConnected: Already connected.");

  // The peer's close, as over a socket: the unfinished line stays buffered, the next read raises,
  // the close is reported once, and a write finds the connection closed.
  EXPECT_EQ(Raised([&] { connection.ReadReply(); }),
            "EIdConnClosedGracefully: Connection Closed Gracefully.");
  EXPECT_FALSE(connection.IsConnected());
  EXPECT_EQ(connection.PendingView(), "partial");
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(peer.DisconnectedCount, 1);
  EXPECT_EQ(Raised([&] { connection.WriteLine("PASS y"); }),
            "EIdConnClosedGracefully: Connection Closed Gracefully.");
  EXPECT_EQ(peer.Wire, "USER x\r\n");
  EXPECT_EQ(disconnects, 1);

  // Opened again, it starts afresh; closed here, it is closed for both directions.
  MemoryPeer next("200 ok\r\n");
  connection.SetIntercept(&next);
  connection.SetInterceptEnabled(true);
  connection.OpenOnIntercept();
  EXPECT_EQ(connection.PendingView(), "");
  EXPECT_EQ(connection.ExecuteCommand("NOOP", 200), 200);
  connection.CloseConnection();
  EXPECT_FALSE(connection.IsConnected());
  EXPECT_EQ(disconnects, 2);
  EXPECT_EQ(Raised([&] { connection.WriteLine("QUIT"); }),
            "EIdConnClosedGracefully: Connection Closed Gracefully.");
  EXPECT_EQ(next.Wire, "NOOP\r\n");
}

TEST_F(InterceptAlone, OpensOnlyOnAnEnabledInterceptThatCarriesBothDirections) {
  const std::string refusal =
      "EIdTCPConnectionError: Opening on the intercept alone needs an enabled intercept that "
      "takes over receiving and sending.";
  struct Case {
    const char* name;
    bool set, enabled, receives, sends;
  };
  const Case cases[] = {
      {"no intercept", false, false, true, true}, {"disabled", true, false, true, true},
      {"receives only", true, true, true, false}, {"sends only", true, true, false, true},
      {"neither", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPeer peer("200 ok\r\n");
    peer.SetInterceptsReceive(c.receives);
    peer.SetInterceptsSend(c.sends);
    TIdTCPConnection connection;
    if (c.set) connection.SetIntercept(&peer);
    if (c.enabled) connection.SetInterceptEnabled(true);
    EXPECT_EQ(Raised([&] { connection.OpenOnIntercept(); }), refusal);
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_EQ(Raised([&] { connection.ReadReply(); }),
              "EIdConnClosedGracefully: Connection Closed Gracefully.");
  }
}

TEST_F(InterceptAlone, AnInterceptThatStopsCarryingTheBytesLeavesTheConnectionClosed) {
  // Disabled, or taking over one direction no more: the direction it leaves has nothing to go
  // through, which the connection meets as the peer's close, with what it buffered kept.
  struct Case {
    const char* name;
    bool disable, stopReceiving, stopSending;
    bool readFirst;
  };
  const Case cases[] = {
      {"disabled, then a read", true, false, false, true},
      {"disabled, then a write", true, false, false, false},
      {"no longer receiving, then a read", false, true, false, true},
      {"no longer sending, then a write", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPeer peer("220 Ready\r\n230 ");
    TIdTCPConnection connection;
    connection.SetIntercept(&peer);
    connection.SetInterceptEnabled(true);
    connection.OpenOnIntercept();
    EXPECT_EQ(connection.ReadReply({220}), 220);
    EXPECT_EQ(connection.PendingView(), "230 ");
    if (c.disable) connection.SetInterceptEnabled(false);
    if (c.stopReceiving) peer.SetInterceptsReceive(false);
    if (c.stopSending) peer.SetInterceptsSend(false);
    EXPECT_EQ(Raised([&] {
                if (c.readFirst) {
                  connection.ReadReply();
                } else {
                  connection.WriteLine("NOOP");
                }
              }),
              "EIdConnClosedGracefully: Connection Closed Gracefully.");
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_EQ(connection.PendingView(), "230 ");
    EXPECT_EQ(peer.Wire, "");
  }
}

TEST(InterceptHooks, RecordingInterceptSeesTheTrafficWhileEnabled) {
  LoopbackPeer peer;
  TIdTCPClient client;
  RecordingIntercept intercept;
  client.SetIntercept(&intercept);
  client.SetInterceptEnabled(true);
  peer.Connect(client);
  EXPECT_EQ(intercept.ConnectedPeers, Lines{peer.Address()});

  client.WriteLine("user x");
  EXPECT_EQ(peer.Receive(8), "user x\r\n");
  peer.Send("331 pass\r\n");
  EXPECT_EQ(client.ReadReply({331}), 331);
  EXPECT_EQ(intercept.SentChunks, Lines{"user x\r\n"});
  EXPECT_EQ(intercept.ReceivedChunks, Lines{"331 pass\r\n"});
  // Without InterceptsReceive and InterceptsSend the socket does its own work.
  EXPECT_TRUE(intercept.ReceiveSizes.empty());
  EXPECT_TRUE(intercept.SendCalls.empty());

  // Disabled: nothing reaches it.
  client.SetInterceptEnabled(false);
  client.WriteLine("pass y");
  EXPECT_EQ(peer.Receive(8), "pass y\r\n");
  EXPECT_EQ(intercept.SentChunks.size(), 1u);

  // The peer's close: a receive of 0 bytes, then the disconnect, which is reported even when the
  // socket was closed already.
  client.SetInterceptEnabled(true);
  peer.Close();
  EXPECT_EQ(Raised([&] { client.ReadLine(); }),
            "EIdConnClosedGracefully: Connection Closed Gracefully.");
  EXPECT_EQ(intercept.ReceivedChunks, (Lines{"331 pass\r\n", ""}));
  EXPECT_EQ(intercept.DisconnectedCount, 1);
  client.CloseConnection();
  EXPECT_EQ(intercept.DisconnectedCount, 2);
}

TEST(InterceptHooks, TakingOverSendAndReceiveTransformsTheBytesEndToEnd) {
  LoopbackLink link;
  XorIntercept intercept;
  link.client.SetIntercept(&intercept);
  link.client.SetInterceptEnabled(true);

  link.peer.Send(Xor("220-Hello\r\n220 Ready\r\n"));
  EXPECT_EQ(link.client.ExecuteCommand(std::string(1, '\0'), 220), 220);
  EXPECT_EQ(link.client.LastReplyLine(), "220 Ready");

  link.peer.Send(Xor("230 ok\r\n"));
  EXPECT_EQ(link.client.ExecuteCommand("user x", {230}), 230);
  EXPECT_EQ(link.peer.Receive(8), Xor("user x\r\n"));

  // A stream sent in chunks, and bytes read into a stream, pass through it too.
  const std::string block(5000, 'b');
  TMemoryStream out;
  out.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
  link.client.SetSendBufferSize(1000);
  link.client.WriteFromStream(out, true, true);
  EXPECT_EQ(link.peer.Receive(5004), Xor(std::string("\0\0\x13\x88", 4) + block));

  link.peer.Send(Xor("data bytes"));
  link.peer.Close();
  TMemoryStream in;
  link.client.ReadToStream(in, -1, true);
  EXPECT_EQ(test::StreamBytes(in), "data bytes");
}

TEST(InterceptProperties, EnablingWithoutAnInterceptRaises) {
  TIdTCPConnection connection;
  EXPECT_FALSE(connection.InterceptEnabled());
  EXPECT_EQ(Raised([&] { connection.SetInterceptEnabled(true); }),
            "EIdInterceptPropIsNil: InterceptEnabled cannot be set to true when Intercept is nil.");
  EXPECT_FALSE(connection.InterceptEnabled());
  // While the component is loaded from a stored form, the value goes through.
  connection.SetLoading(true);
  connection.SetInterceptEnabled(true);
  EXPECT_TRUE(connection.InterceptEnabled());
}

TEST(InterceptProperties, SettingNoneTurnsInterceptEnabledOff) {
  TIdTCPConnection connection;
  RecordingIntercept first;
  RecordingIntercept second;
  connection.SetIntercept(&first);
  connection.SetInterceptEnabled(true);
  // Another intercept keeps the flag.
  connection.SetIntercept(&second);
  EXPECT_EQ(connection.Intercept(), &second);
  EXPECT_TRUE(connection.InterceptEnabled());
  connection.SetIntercept(nullptr);
  EXPECT_EQ(connection.Intercept(), nullptr);
  EXPECT_FALSE(connection.InterceptEnabled());
}

TEST(InterceptProperties, DestroyingTheInterceptClearsIt) {
  LoopbackLink link;
  auto intercept = std::make_unique<RecordingIntercept>();
  link.client.SetIntercept(intercept.get());
  link.client.SetInterceptEnabled(true);
  // An intercept dropped earlier is no longer watched: its death changes nothing.
  auto earlier = std::make_unique<RecordingIntercept>();
  link.client.SetIntercept(earlier.get());
  link.client.SetIntercept(intercept.get());
  earlier.reset();
  EXPECT_EQ(link.client.Intercept(), intercept.get());

  intercept.reset();
  EXPECT_EQ(link.client.Intercept(), nullptr);
  EXPECT_FALSE(link.client.InterceptEnabled());
  // The connection goes on without it.
  link.client.WriteLine("noop");
  EXPECT_EQ(link.peer.Receive(6), "noop\r\n");
  link.peer.Send("200 ok\r\n");
  EXPECT_EQ(link.client.ReadReply({200}), 200);
  link.client.CloseConnection();
}

TEST(InterceptProperties, ADestroyedConnectionIsNoLongerNotified) {
  auto owner = std::make_unique<RecordingIntercept>();
  RecordingIntercept* intercept = owner.get();
  {
    TIdTCPConnection gone;
    gone.SetIntercept(intercept);
  }
  // The connection that died first unsubscribed; one set up later is still told.
  TIdTCPConnection connection;
  connection.SetIntercept(intercept);
  connection.SetInterceptEnabled(true);
  owner.reset();
  EXPECT_EQ(connection.Intercept(), nullptr);
  EXPECT_FALSE(connection.InterceptEnabled());
}

}  // namespace
}  // namespace varnel
