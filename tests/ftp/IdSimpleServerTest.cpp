#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/ExceptionCheck.h"
#include "support/LeakCheckedTest.h"
#include "support/LoopbackAddress.h"
#include "support/TestLabels.h"
#include "support/TestSocket.h"
#include "varnel/ftp/IdFTPException.h"
#include "varnel/ftp/IdSimpleServer.h"
#include "varnel/runtime/StringStream.h"

namespace varnel {
namespace {

using test::Raised;
using test::RandomLoopbackAddress;

constexpr int kBoundMs = 5000;

// The client end of a data connection, played by hand.
class Peer {
 public:
  // Connects to address:port, from the loopback address `from` when one is given, waiting at most
  // kBoundMs; gives 0 or the Windows Sockets error number of the failure (kWSAETIMEDOUT when the
  // bound ran out).
  int32_t Connect(const std::string& address, int32_t port, const std::string& from = "") {
    if (!from.empty()) {
      if (const int32_t error = Socket_.BindTo(from); error != 0) return error;
    }
    return Socket_.Connect(address, port, kBoundMs);
  }

  // The local address and port of the connected socket.
  std::string LocalIP() const { return Socket_.LocalIP(); }
  int32_t LocalPort() const { return Socket_.LocalPort(); }

  // Ends the connection with a reset rather than an orderly close.
  void Reset() { Socket_.Reset(); }

  void SendAndClose(const std::string& bytes) {
    ASSERT_EQ(socketapi::Send(Socket_.Handle(), bytes.data(), bytes.size()),
              static_cast<long>(bytes.size()));
    socketapi::Shutdown(Socket_.Handle(), socketapi::TShutdown::Send);
  }

  // Everything received until the other end closes, within kBoundMs.
  std::string ReceiveAll() {
    std::string text;
    for (;;) {
      socketapi::TPollEntry entry{Socket_.Handle(), socketapi::kPollIn, 0};
      if (socketapi::Poll(&entry, 1, kBoundMs) <= 0) return text + "<no close within the bound>";
      char buffer[256];
      const long n = socketapi::Recv(Socket_.Handle(), buffer, sizeof buffer);
      if (n <= 0) return text;
      text.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  test::TestSocket Socket_;
};

// Every test leaves the process with the descriptors it found.
using IdSimpleServerListen = test::LeakCheckedTest;
using IdSimpleServerAccept = test::LeakCheckedTest;

TEST_F(IdSimpleServerListen, BindsTheAddressOnASystemChosenPort) {
  const std::string address = RandomLoopbackAddress();
  TIdSimpleServer listener;
  EXPECT_EQ(listener.ListeningSocket(), kInvalidSocket);
  EXPECT_FALSE(listener.Listening());
  listener.SetBoundIP(address);
  listener.BeginListening();

  EXPECT_TRUE(listener.Listening());
  EXPECT_EQ(listener.SocketHandle().IP(), address);
  EXPECT_GT(listener.SocketHandle().Port(), 0);
  EXPECT_NE(listener.ListeningSocket(), kInvalidSocket);
  EXPECT_EQ(listener.ListeningSocket(), listener.SocketHandle().Handle());
  Peer peer;
  EXPECT_EQ(peer.Connect(address, listener.SocketHandle().Port()), 0);
}

TEST_F(IdSimpleServerListen, EmptyBoundIPListensOnEveryLocalAddress) {
  TIdSimpleServer listener;
  listener.BeginListening();
  EXPECT_EQ(listener.SocketHandle().IP(), "0.0.0.0");
  const int32_t port = listener.SocketHandle().Port();
  ASSERT_GT(port, 0);

  // Any loopback address reaches it, and the accepted connection's local end is that address.
  const std::string address = RandomLoopbackAddress();
  Peer peer;
  ASSERT_EQ(peer.Connect(address, port), 0);
  ASSERT_TRUE(listener.AcceptConnection());
  EXPECT_EQ(listener.SocketHandle().IP(), address);
  EXPECT_EQ(listener.SocketHandle().Port(), port);
}

TEST_F(IdSimpleServerListen, AddressInUseFailsAndAnotherPortCanBeTriedAfter) {
  socketapi::TSocket taken = socketapi::kNoSocket;
  const std::string address = test::ClaimLoopbackPort(0, taken);
  const int32_t port = test::BoundPort(taken);
  TIdSimpleServer listener;
  listener.SetBoundIP(address);
  listener.SetBoundPort(port);

  EXPECT_EQ(Raised([&] { listener.BeginListening(); }),
            "EIdCouldNotBindSocket: Could not bind socket. Address and port are already in use.");
  EXPECT_EQ(listener.ListeningSocket(), kInvalidSocket);
  EXPECT_FALSE(listener.Listening());

  // The socket that failed to bind is let go when the listener begins again.
  listener.SetBoundPort(0);
  listener.BeginListening();
  EXPECT_TRUE(listener.Listening());
  EXPECT_NE(listener.SocketHandle().Port(), port);
  Peer peer;
  EXPECT_EQ(peer.Connect(address, listener.SocketHandle().Port()), 0);
  socketapi::Close(taken);
}

TEST_F(IdSimpleServerListen, BeginListeningAfterBindListenerListensOnThatSocket) {
  const std::string address = RandomLoopbackAddress();
  TIdSimpleServer listener;
  listener.SetBoundIP(address);
  listener.BindListener();
  const TIdStackSocketHandle socket = listener.ListeningSocket();
  const int32_t port = listener.SocketHandle().Port();
  ASSERT_NE(socket, kInvalidSocket);
  ASSERT_GT(port, 0);

  listener.BeginListening();
  EXPECT_EQ(listener.ListeningSocket(), socket);
  EXPECT_EQ(listener.SocketHandle().Handle(), socket);
  EXPECT_EQ(listener.SocketHandle().IP(), address);
  EXPECT_EQ(listener.SocketHandle().Port(), port);
  Peer peer;
  ASSERT_EQ(peer.Connect(address, port), 0);
  EXPECT_TRUE(listener.AcceptConnection());
}

TEST_F(IdSimpleServerListen, FreeingWithoutAcceptClosesTheListeningSocket) {
  const std::string address = RandomLoopbackAddress();
  int32_t port = 0;
  {
    TIdSimpleServer listener;
    listener.SetBoundIP(address);
    listener.BeginListening();
    port = listener.SocketHandle().Port();
  }
  Peer peer;
  EXPECT_EQ(peer.Connect(address, port), test::kWSAECONNREFUSED);
}

// The listener that an abort from another thread acts on.
VARNEL_TEST_LABELS("IdSimpleServerAccept.*", "tsan");

TEST_F(IdSimpleServerAccept, TakesOverTheConnectionAndClosesTheListeningSocket) {
  const std::string address = RandomLoopbackAddress();
  TIdSimpleServer listener;
  listener.SetBoundIP(address);
  listener.BeginListening();
  const int32_t port = listener.SocketHandle().Port();
  Peer peer;
  ASSERT_EQ(peer.Connect(address, port), 0);

  ASSERT_TRUE(listener.AcceptConnection());
  EXPECT_EQ(listener.ListeningSocket(), kInvalidSocket);
  EXPECT_TRUE(listener.Listening());
  EXPECT_TRUE(listener.IsConnected());
  EXPECT_EQ(listener.SocketHandle().IP(), address);
  EXPECT_EQ(listener.SocketHandle().Port(), port);
  EXPECT_EQ(listener.SocketHandle().PeerIP(), peer.LocalIP());
  EXPECT_EQ(listener.SocketHandle().PeerPort(), peer.LocalPort());

  Peer second;
  EXPECT_EQ(second.Connect(address, port), test::kWSAECONNREFUSED);

  // The listener is now the connection itself, both ways.
  listener.WriteLine("from the listener");
  peer.SendAndClose("from the peer");
  TStringStream received;
  listener.ReadToStream(received, -1, true);
  EXPECT_EQ(received.DataString(), "from the peer");
  EXPECT_FALSE(listener.IsConnected());
  EXPECT_EQ(peer.ReceiveAll(), "from the listener\r\n");
}

TEST_F(IdSimpleServerAccept, BeginsListeningItselfAndIgnoresAnEarlierAbort) {
  for (const bool abortFirst : {false, true}) {
    SCOPED_TRACE(abortFirst ? "AbortAccept before" : "no abort");
    TIdSimpleServer listener;
    listener.SetBoundIP(RandomLoopbackAddress());
    if (abortFirst) listener.AbortAccept();
    // The peer connects from inside the wait, once the listener listens.
    Peer peer;
    int waits = 0;
    bool listeningDuringWait = false;
    listener.SetOnAcceptWait([&](TIdSimpleServer& sender) {
      if (waits++ > 0) return;
      listeningDuringWait = sender.Listening();
      EXPECT_EQ(peer.Connect(sender.SocketHandle().IP(), sender.SocketHandle().Port()), 0);
    });

    EXPECT_TRUE(listener.AcceptConnection());
    EXPECT_TRUE(listeningDuringWait);
    EXPECT_FALSE(listener.AbortRequested());
    EXPECT_EQ(listener.SocketHandle().PeerPort(), peer.LocalPort());
  }
}

TEST_F(IdSimpleServerAccept, AbortBeforeAcceptGivesUpWithoutAnyCheck) {
  const std::string address = RandomLoopbackAddress();
  TIdSimpleServer listener;
  listener.SetBoundIP(address);
  listener.BeginListening();
  const int32_t port = listener.SocketHandle().Port();
  // A connection is waiting: a readiness check would find it and accept it.
  Peer waiting;
  ASSERT_EQ(waiting.Connect(address, port), 0);
  int waits = 0;
  listener.SetOnAcceptWait([&](TIdSimpleServer&) { ++waits; });

  listener.AbortAccept();
  EXPECT_FALSE(listener.AcceptConnection());
  EXPECT_EQ(waits, 0);
  EXPECT_FALSE(listener.SocketHandle().HandleAllocated());
  EXPECT_EQ(listener.ListeningSocket(), kInvalidSocket);
  EXPECT_TRUE(listener.Listening());
  EXPECT_TRUE(listener.AbortRequested());
  EXPECT_FALSE(listener.IsConnected());
  Peer later;
  EXPECT_EQ(later.Connect(address, port), test::kWSAECONNREFUSED);
}

TEST_F(IdSimpleServerAccept, WaitEndsWithTheBoundOrTheWaitHandlersException) {
  struct Case {
    const char* name;
    int32_t acceptTimeout;
    bool handlerRaises;
    std::string expected;
  };
  const Case cases[] = {
      {"bound runs out", 20, false,
       "EIdAcceptTimeout: Timed out waiting for the incoming connection."},
      {"handler raises", kNoTimeout, true, "EIdException: given up by the handler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = RandomLoopbackAddress();
    int32_t port = 0;
    {
      TIdSimpleServer listener;
      listener.SetBoundIP(address);
      listener.SetAcceptTimeout(c.acceptTimeout);
      if (c.handlerRaises) {
        listener.SetOnAcceptWait(
            [](TIdSimpleServer&) { throw EIdException("given up by the handler"); });
      }
      listener.BeginListening();
      port = listener.SocketHandle().Port();

      EXPECT_EQ(Raised([&] { listener.AcceptConnection(); }), c.expected);
      EXPECT_EQ(listener.SocketHandle().PeerIP(), "") << "no connection may have been taken";
    }
    // Freeing the listener closed the socket that still listened.
    Peer late;
    EXPECT_EQ(late.Connect(address, port), test::kWSAECONNREFUSED);
  }
}

TEST_F(IdSimpleServerAccept, OnlyTheAllowedPeerIsTakenAndTheWaitGoesOn) {
  // Connections that are not to be kept come first; each is closed unread and the wait goes on
  // for the allowed peer, whose connection is the one taken.
  const std::string address = RandomLoopbackAddress();
  std::string foreignAddress = RandomLoopbackAddress();
  while (foreignAddress == address) foreignAddress = RandomLoopbackAddress();
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "a peer from another address that resets at once"
                       : "a peer from another address");
    TIdSimpleServer listener;
    listener.SetBoundIP(address);
    listener.SetAllowedPeerIP("127.0.0.1");
    listener.SetAcceptTimeout(kBoundMs);
    listener.BeginListening();
    const int32_t port = listener.SocketHandle().Port();
    Peer unwanted;
    ASSERT_EQ(unwanted.Connect(address, port, foreignAddress), 0);
    if (reset) {
      unwanted.Reset();
    } else {
      unwanted.SendAndClose("slipped in");
    }
    Peer allowed;
    int waits = 0;
    listener.SetOnAcceptWait([&](TIdSimpleServer&) {
      if (waits++ == 0) {
        EXPECT_EQ(allowed.Connect(address, port, "127.0.0.1"), 0);
      }
    });

    ASSERT_TRUE(listener.AcceptConnection());
    EXPECT_EQ(listener.SocketHandle().PeerPort(), allowed.LocalPort());
    EXPECT_EQ(listener.ListeningSocket(), kInvalidSocket);
    if (!reset) {
      EXPECT_EQ(unwanted.ReceiveAll(), "") << "the foreign connection was not closed";
    }
  }
}

TEST_F(IdSimpleServerAccept, GivingUpAfterAnAcceptClosesTheDataSocket) {
  const std::string address = RandomLoopbackAddress();
  TIdSimpleServer listener;
  listener.SetBoundIP(address);
  listener.BeginListening();
  Peer peer;
  ASSERT_EQ(peer.Connect(address, listener.SocketHandle().Port()), 0);
  ASSERT_TRUE(listener.AcceptConnection());

  listener.AbortAccept();
  EXPECT_FALSE(listener.AcceptConnection());
  EXPECT_FALSE(listener.SocketHandle().HandleAllocated());
  // Closed, not forgotten: the peer sees the end of the stream, and the fixture no leak.
  EXPECT_EQ(peer.ReceiveAll(), "");
}

}  // namespace
}  // namespace varnel
