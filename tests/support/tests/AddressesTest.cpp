// The hand-driven socket and the addresses that refuse or never answer: the connection tests lean
// on each of them to tell one failure of the library from another.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/LoopbackAddress.h"
#include "support/RefusingAddress.h"
#include "support/TestSocket.h"
#include "support/UnansweredAddress.h"

namespace varnel::test {
namespace {

constexpr int kBoundMs = 5000;

// Accepts one connection on a listening socket within kBoundMs; -1 when none came. The address
// the connection comes from goes to `from`.
int Accept(int listener, std::string& from) {
  pollfd entry{listener, POLLIN, 0};
  if (poll(&entry, 1, kBoundMs) != 1) return -1;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  from = text;
  return fd;
}

TEST(TestSocket, ConnectsFromTheAddressItIsBoundToAndKnowsItsEnd) {
  const int descriptors = OpenDescriptorCount();
  {
    int listener = -1;
    const std::string address = ClaimLoopbackPort(0, listener);
    const std::string from = RandomLoopbackAddress();
    TestSocket socket;
    ASSERT_EQ(socket.BindTo(from), 0);
    ASSERT_EQ(socket.Connect(address, BoundPort(listener), kBoundMs), 0);
    EXPECT_EQ(socket.LocalIP(), from);
    std::string accepted;
    const int fd = Accept(listener, accepted);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(accepted, from);

    // A reset is what the peer reads, not the end of the stream.
    socket.Reset();
    EXPECT_EQ(socket.Fd(), -1);
    char byte = 0;
    EXPECT_EQ(recv(fd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(fd);
    close(listener);
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors) << "a socket outlived its object";
}

TEST(TestSocket, MovingHandsTheDescriptorOver) {
  TestSocket first;
  const int fd = first.Fd();
  ASSERT_GE(fd, 0);
  TestSocket second = std::move(first);
  // The moved-from object closes nothing.
  EXPECT_EQ(first.Fd(), -1);
  EXPECT_EQ(second.Fd(), fd);
  const int released = second.Release();
  EXPECT_EQ(released, fd);
  EXPECT_EQ(second.Fd(), -1);
  close(released);
}

TEST(RefusingAddress, RefusesAtOnceAndKeepsThePort) {
  const RefusingAddress random(0);
  EXPECT_EQ(random.Address().rfind("127.", 0), 0u) << random.Address();
  EXPECT_GT(random.Port(), 0);
  EXPECT_EQ(ConnectError(random.Address(), random.Port(), kBoundMs), ECONNREFUSED);

  const RefusingAddress local(0, "127.0.0.1");
  EXPECT_EQ(local.Address(), "127.0.0.1");
  EXPECT_EQ(ConnectError("127.0.0.1", local.Port(), kBoundMs), ECONNREFUSED);
}

TEST(RefusingAddress, GivesUpOnAnAddressThatIsNoAddress) {
  EXPECT_THROW(RefusingAddress(0, "not-an-address"), std::runtime_error);
}

TEST(UnansweredAddress, LeavesAConnectWaitingUntilTheBound) {
  const UnansweredAddress nobody(0);
  EXPECT_GT(nobody.Port(), 0);
  EXPECT_EQ(ConnectError(nobody.Address(), nobody.Port(), 300), ETIMEDOUT);
}

}  // namespace
}  // namespace varnel::test
