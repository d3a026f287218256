#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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

TEST_F(IdSimpleServerAccept, BeginsListeningItselfAndKeepsAnEarlierAbort) {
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

    // An abort made before the listener listens is not lost: beginning to listen keeps it, and
    // the wait gives up at once.
    EXPECT_EQ(listener.AcceptConnection(), !abortFirst);
    EXPECT_EQ(listeningDuringWait, !abortFirst);
    EXPECT_EQ(waits, abortFirst ? 0 : 1);
    EXPECT_EQ(listener.AbortRequested(), abortFirst);
    EXPECT_EQ(listener.SocketHandle().HandleAllocated(), !abortFirst);
    if (!abortFirst) {
      EXPECT_EQ(listener.SocketHandle().PeerPort(), peer.LocalPort());
    }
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

// The listener of a transfer whose peer may connect from another of its addresses: a connection
// from elsewhere is held for a grace, and taken when it is the only one.
class IdSimpleServerGrace : public test::LeakCheckedTest {
 protected:
  // The peer's address is 127.0.0.1; the others are random loopback addresses of their own.
  static constexpr const char* kPeerIP = "127.0.0.1";

  IdSimpleServerGrace() : Address_(RandomLoopbackAddress()) {}

  // Makes `listener` listen on the test's address for the peer, with the grace given, and gives
  // its port.
  int32_t Listen(TIdSimpleServer& listener, int32_t graceMs) {
    listener.SetBoundIP(Address_);
    listener.SetAllowedPeerIP(kPeerIP);
    listener.SetAcceptTimeout(kBoundMs);
    listener.SetForeignPeerGrace(graceMs);
    listener.BeginListening();
    return listener.SocketHandle().Port();
  }

  // A loopback address that is neither the listener's nor the peer's, nor one given before.
  std::string Elsewhere() {
    std::string address;
    do {
      address = RandomLoopbackAddress();
    } while (address == Address_ || std::find(Used_.begin(), Used_.end(), address) != Used_.end());
    Used_.push_back(address);
    return address;
  }

  // Connects `peer` to the listener from `from` and sends `bytes`, then ends its sending side.
  void ConnectAndSend(Peer& peer, int32_t port, const std::string& from, const std::string& bytes) {
    ASSERT_EQ(peer.Connect(Address_, port, from), 0);
    peer.SendAndClose(bytes);
  }

  // Everything the connection taken brings until the peer's close.
  static std::string Received(TIdSimpleServer& listener) {
    TStringStream received;
    listener.ReadToStream(received, -1, true);
    return received.DataString();
  }

  static int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  }

  std::string Address_;
  std::vector<std::string> Used_;
};

VARNEL_TEST_LABELS("IdSimpleServerGrace.*", "slow tsan");

const std::string kAmbiguous =
    "EIdDataConnectionAmbiguous: 2 connections came from other addresses than the peer's and none "
    "from its own; none can be told to be the peer's.";

TEST_F(IdSimpleServerGrace, TheOnlyConnectionFromElsewhereIsTakenWhenTheGraceEnds) {
  constexpr int32_t kGraceMs = 300;
  TIdSimpleServer listener;
  const int32_t port = Listen(listener, kGraceMs);
  const std::string elsewhere = Elsewhere();
  Peer other;
  const auto start = std::chrono::steady_clock::now();
  ConnectAndSend(other, port, elsewhere, "from elsewhere");

  ASSERT_TRUE(listener.AcceptConnection());
  const int64_t elapsed = MillisecondsSince(start);
  EXPECT_GE(elapsed, kGraceMs - 10) << "taken before the grace ended";
  EXPECT_LT(elapsed, kBoundMs / 2) << "taken only at the bound";
  EXPECT_EQ(listener.SocketHandle().PeerIP(), elsewhere);
  EXPECT_EQ(listener.SocketHandle().PeerPort(), other.LocalPort());
  EXPECT_EQ(listener.ListeningSocket(), kInvalidSocket);
  EXPECT_EQ(Received(listener), "from elsewhere");
}

TEST_F(IdSimpleServerGrace, ThePeersConnectionIsTakenAndThoseFromElsewhereAreClosedUnread) {
  for (const int foreign : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(foreign) + " from elsewhere first");
    TIdSimpleServer listener;
    const int32_t port = Listen(listener, kBoundMs);
    // One connects in each wait slice that saw none (the backlog is 1), the peer's own last.
    std::vector<Peer> others(static_cast<size_t>(foreign));
    Peer peer;
    size_t waits = 0;
    const auto connectNext = [&] {
      if (waits < others.size()) {
        ConnectAndSend(others[waits], port, Elsewhere(), "slipped in");
      } else if (waits == others.size()) {
        ConnectAndSend(peer, port, kPeerIP, "the peer's");
      }
      ++waits;
    };
    connectNext();
    listener.SetOnAcceptWait([&](TIdSimpleServer&) { connectNext(); });
    const auto start = std::chrono::steady_clock::now();

    ASSERT_TRUE(listener.AcceptConnection());
    EXPECT_LT(MillisecondsSince(start), kBoundMs / 2) << "the peer's connection waited";
    EXPECT_EQ(listener.SocketHandle().PeerIP(), kPeerIP);
    EXPECT_EQ(listener.SocketHandle().PeerPort(), peer.LocalPort());
    EXPECT_EQ(Received(listener), "the peer's");
    for (Peer& other : others) {
      EXPECT_EQ(other.ReceiveAll(), "") << "a connection from elsewhere was not closed";
    }
  }
}

TEST_F(IdSimpleServerGrace, TwoFromElsewhereAndNoneFromThePeerFailTheWait) {
  constexpr int32_t kGraceMs = 300;
  TIdSimpleServer listener;
  const int32_t port = Listen(listener, kGraceMs);
  Peer first;
  Peer second;
  const auto start = std::chrono::steady_clock::now();
  ConnectAndSend(first, port, Elsewhere(), "one");
  ConnectAndSend(second, port, Elsewhere(), "two");

  EXPECT_EQ(Raised([&] { listener.AcceptConnection(); }), kAmbiguous);
  const int64_t elapsed = MillisecondsSince(start);
  EXPECT_GE(elapsed, kGraceMs - 10) << "failed before the grace ended";
  EXPECT_LT(elapsed, kBoundMs / 2) << "failed only at the bound";
  EXPECT_FALSE(listener.SocketHandle().HandleAllocated());
  EXPECT_EQ(listener.ListeningSocket(), kInvalidSocket);
  EXPECT_EQ(first.ReceiveAll(), "");
  EXPECT_EQ(second.ReceiveAll(), "");
}

TEST_F(IdSimpleServerGrace, ThePeersWordEndsTheWaitAtOnce) {
  // PeerFinished, as an FTP client calls it on the server's completion reply: the one held from
  // elsewhere is taken at once, the peer's own when it is waiting already, and with none (or two
  // from elsewhere) the wait fails at once; all long before the grace or the bound.
  struct Case {
    const char* name;
    int foreign;
    bool peersOwn;
    std::string outcome;
    std::string received;
  };
  const Case cases[] = {
      {"one from elsewhere", 1, false, "nothing", "from elsewhere"},
      {"the peer's own, waiting", 1, true, "nothing", "the peer's"},
      {"none", 0, false,
       "EIdNoDataConnection: The peer reported the transfer done, but no data connection came "
       "from it.",
       ""},
      {"two from elsewhere", 2, false, kAmbiguous, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdSimpleServer listener;
    const int32_t port = Listen(listener, kBoundMs);
    std::vector<Peer> others(static_cast<size_t>(c.foreign));
    for (Peer& other : others) ConnectAndSend(other, port, Elsewhere(), "from elsewhere");
    Peer peer;
    int waits = 0;
    listener.SetOnAcceptWait([&](TIdSimpleServer& sender) {
      if (waits++ > 0) return;
      // The peer's own connection arrives in the same moment as its word: only the last look
      // before the wait ends can find it.
      if (c.peersOwn) ConnectAndSend(peer, port, kPeerIP, "the peer's");
      sender.PeerFinished();
    });
    const auto start = std::chrono::steady_clock::now();

    std::string received;
    EXPECT_EQ(Raised([&] {
                if (listener.AcceptConnection()) received = Received(listener);
              }),
              c.outcome);
    EXPECT_LT(MillisecondsSince(start), 1000) << "the wait did not end at once";
    EXPECT_EQ(received, c.received);
    EXPECT_EQ(listener.ListeningSocket(), kInvalidSocket);
    for (Peer& other : others) {
      if (c.received != "from elsewhere") {
        EXPECT_EQ(other.ReceiveAll(), "");
      }
    }
  }
}

TEST_F(IdSimpleServerGrace, WithoutAGraceAConnectionFromElsewhereIsNeverTaken) {
  // AllowedPeerIP alone is the strict rule: the one from elsewhere is closed unread, and only the
  // bound ends the wait.
  TIdSimpleServer listener;
  EXPECT_EQ(listener.ForeignPeerGrace(), TIdSimpleServer::kRefuseForeignPeers);
  const int32_t port = Listen(listener, TIdSimpleServer::kRefuseForeignPeers);
  listener.SetAcceptTimeout(300);
  Peer other;
  ConnectAndSend(other, port, Elsewhere(), "from elsewhere");

  EXPECT_EQ(Raised([&] { listener.AcceptConnection(); }),
            "EIdAcceptTimeout: Timed out waiting for the incoming connection.");
  EXPECT_EQ(other.ReceiveAll(), "");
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
