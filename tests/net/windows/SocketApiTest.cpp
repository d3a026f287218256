// What the Windows backend of the socket calls does where Windows Sockets differ from POSIX: which
// sockets select reports as ready, how a receive's time bound is reported, and how Interrupt ends
// a wait that the system would not end by itself.

// Winsock's headers come before what builds on them.
// clang-format off
#include <winsock2.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "support/LoopbackPeer.h"
#include "support/TestLabels.h"
#include "support/TestSocket.h"
#include "varnel/net/IdStack.h"
#include "varnel/net/IdTCPClient.h"
#include "varnel/net/SocketApi.h"

namespace varnel {
namespace {

// Each waits out a short bound on purpose.
VARNEL_TEST_LABELS("WindowsSocketApi.*", "slow");

constexpr int32_t kShortMs = 300;
// A wait still going after this never ends by itself.
constexpr auto kBound = std::chrono::seconds(10);

// Urgent data sits in select's exception set only; a receive does not return it, so a socket that
// holds nothing else has nothing to read, and a read bounded by a readiness check must not take
// it for readable and block in the receive.
TEST(WindowsSocketApi, UrgentDataAloneDoesNotMakeASocketReadable) {
  test::LoopbackPeer peer;
  TIdTCPClient client;
  peer.Connect(client);
  ASSERT_EQ(send(static_cast<SOCKET>(peer.Socket()), "!", 1, MSG_OOB), 1);
  // Given the time to arrive: the check below must not pass for want of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(client.SocketHandle().Readable(kShortMs));
  // Ordinary bytes after it are readable, and the receive gives them alone.
  peer.Send("ok");
  ASSERT_TRUE(client.SocketHandle().Readable(10000));
  char buffer[16] = {};
  EXPECT_EQ(client.SocketHandle().Recv(buffer, sizeof buffer), 2);
  EXPECT_EQ(std::string(buffer, 2), "ok");
}

// Windows reports a receive whose bound ran out as 10060 and the layers above know it as 10035;
// a later call that succeeds must not leave 0 in its place.
TEST(WindowsSocketApi, AReceiveWhoseBoundRunsOutFailsWith10035) {
  test::LoopbackPeer peer;
  TIdTCPClient client;
  peer.Connect(client);
  client.SocketHandle().SetReceiveTimeout(kShortMs);
  char buffer[16];
  EXPECT_EQ(client.SocketHandle().Recv(buffer, sizeof buffer), -1);
  EXPECT_EQ(TIdStack::LastError(), kWSAEWOULDBLOCK);
}

// A socket of the test's own, closed with the object.
struct OwnedSocket {
  OwnedSocket() = default;
  ~OwnedSocket() {
    if (Socket != socketapi::kNoSocket) socketapi::Close(Socket);
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  const socketapi::TSocket Socket = socketapi::OpenStream();
};

// A wait without limit on a listening socket ends when another thread interrupts the socket, and
// reports it readable, as a shut-down listener is on POSIX systems: there, shutting it down wakes
// the wait; Windows' select wakes neither for that nor for a cancel.
TEST(WindowsSocketApi, InterruptEndsAnUnboundedWaitOnAListener) {
  const OwnedSocket owned;
  const socketapi::TSocket listener = owned.Socket;
  ASSERT_NE(listener, socketapi::kNoSocket);
  ASSERT_EQ(socketapi::Bind(listener, test::MakeAddress("127.0.0.1", 0)), 0);
  ASSERT_EQ(socketapi::Listen(listener, 1), 0);
  socketapi::TAddress bound;
  ASSERT_EQ(socketapi::LocalAddress(listener, bound), 0);

  struct Waited {
    int ready = 0;
    short revents = 0;
  };
  auto done = std::make_shared<std::promise<Waited>>();
  std::future<Waited> waited = done->get_future();
  std::thread waiter([done, listener] {
    socketapi::TPollEntry entry{listener, socketapi::kPollIn, 0};
    Waited result;
    result.ready = socketapi::Poll(&entry, 1, -1);
    result.revents = entry.Revents;
    done->set_value(result);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(kShortMs));
  socketapi::Interrupt(listener);
  const bool ended = waited.wait_for(kBound) == std::future_status::ready;
  // A wait that did not end is released by a connection, so that the thread can be joined.
  if (!ended) test::ConnectError("127.0.0.1", bound.Port, 10000);
  waiter.join();
  ASSERT_TRUE(ended) << "the wait on the listener did not end when it was interrupted";
  const Waited result = waited.get();
  EXPECT_EQ(result.ready, 1);
  EXPECT_NE(result.revents & socketapi::kPollIn, 0);
}

}  // namespace
}  // namespace varnel
