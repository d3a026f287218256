// The hand-driven socket and the addresses that refuse or never answer: the connection tests lean
// on each of them to tell one failure of the library from another.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "support/LoopbackAddress.h"
#include "support/RefusingAddress.h"
#include "support/TestLabels.h"
#include "support/TestSocket.h"
#include "support/TestSystem.h"
#include "support/UnansweredAddress.h"
#include "varnel/net/IdStack.h"

namespace varnel::test {
namespace {

using socketapi::kNoSocket;
using socketapi::TSocket;

constexpr int kBoundMs = 5000;

// Accepts one connection on a listening socket within kBoundMs; kNoSocket when none came. The
// address the connection comes from goes to `from`.
TSocket Accept(TSocket listener, std::string& from) {
  socketapi::TPollEntry entry{listener, socketapi::kPollIn, 0};
  if (socketapi::Poll(&entry, 1, kBoundMs) != 1) return kNoSocket;
  socketapi::TAddress peer;
  const TSocket socket = socketapi::Accept(listener, &peer);
  from = socketapi::FormatAddress(peer);
  return socket;
}

TEST(TestSocket, ConnectsFromTheAddressItIsBoundToAndKnowsItsEnd) {
  const int descriptors = OpenDescriptorCount();
  {
    TSocket listener = kNoSocket;
    const std::string address = ClaimLoopbackPort(0, listener);
    const std::string from = RandomLoopbackAddress();
    TestSocket socket;
    ASSERT_EQ(socket.BindTo(from), 0);
    ASSERT_EQ(socket.Connect(address, BoundPort(listener), kBoundMs), 0);
    EXPECT_EQ(socket.LocalIP(), from);
    std::string accepted;
    const TSocket peer = Accept(listener, accepted);
    ASSERT_NE(peer, kNoSocket);
    EXPECT_EQ(accepted, from);

    // A reset is what the peer reads, not the end of the stream (where a receive can tell them
    // apart, see ReceiveReportsAReset).
    socket.Reset();
    EXPECT_EQ(socket.Handle(), kNoSocket);
    char byte = 0;
    const long got = socketapi::Recv(peer, &byte, 1);
    const int32_t error = got < 0 ? socketapi::LastError() : 0;
    std::string end = "received " + std::to_string(got) + ", error " + std::to_string(error);
    if (got == 0) end = "closed";
    if (got < 0 && error == kWSAECONNRESET) end = "reset";
    const std::string outcomes = ResetOutcomes("reset", "closed");
    EXPECT_TRUE(IsOneOf(end, outcomes)) << end << " is not " << outcomes;
    socketapi::Close(peer);
    socketapi::Close(listener);
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors) << "a socket outlived its object";
}

TEST(TestSocket, MovingHandsTheSocketOver) {
  TestSocket first;
  const TSocket socket = first.Handle();
  ASSERT_NE(socket, kNoSocket);
  TestSocket second = std::move(first);
  // The moved-from object closes nothing.
  EXPECT_EQ(first.Handle(), kNoSocket);
  EXPECT_EQ(second.Handle(), socket);
  const TSocket released = second.Release();
  EXPECT_EQ(released, socket);
  EXPECT_EQ(second.Handle(), kNoSocket);
  socketapi::Close(released);
}

TEST(TestSocket, TakesTheFamilyOfItsAddress) {
  const int descriptors = OpenDescriptorCount();
  {
    TestSocket socket = TestSocket::For("::1");
    EXPECT_EQ(socket.Family(), socketapi::TFamily::IPv6);
    EXPECT_EQ(socket.BindTo("127.0.0.1"), kWSAEAFNOSUPPORT);
    EXPECT_EQ(socket.StartConnect("127.0.0.1", 21), kWSAEAFNOSUPPORT);
    EXPECT_EQ(TestSocket().BindTo("::1"), kWSAEAFNOSUPPORT);
    EXPECT_EQ(TestSocket::For("127.0.0.1").Family(), socketapi::TFamily::IPv4);
    EXPECT_THROW(TestSocket::For("[::1]"), std::runtime_error);

    const TSocket listener = socketapi::OpenStream(socketapi::TFamily::IPv6);
    ASSERT_EQ(socketapi::Bind(listener, MakeAddress("::1", 0)), 0);
    ASSERT_EQ(socketapi::Listen(listener, 1), 0);
    ASSERT_EQ(socket.BindTo("::1"), 0);
    ASSERT_EQ(socket.Connect("::1", BoundPort(listener), kBoundMs), 0);
    EXPECT_EQ(socket.LocalIP(), "::1");
    std::string accepted;
    const TSocket peer = Accept(listener, accepted);
    ASSERT_NE(peer, kNoSocket);
    EXPECT_EQ(accepted, "::1");
    socketapi::Close(peer);
    socketapi::Close(listener);
    // What nobody listens on is refused on IPv6 as on IPv4.
    const RefusingAddress refusing(0, "::1");
    EXPECT_EQ(ConnectError("::1", refusing.Port(), kBoundMs), kWSAECONNREFUSED);
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors) << "a socket outlived its object";
}

TEST(RefusingAddress, RefusesAtOnceAndKeepsThePort) {
  const RefusingAddress random(0);
  EXPECT_EQ(random.Address().rfind("127.", 0), 0u) << random.Address();
  EXPECT_GT(random.Port(), 0);
  EXPECT_EQ(ConnectError(random.Address(), random.Port(), kBoundMs), kWSAECONNREFUSED);

  const RefusingAddress local(0, "127.0.0.1");
  EXPECT_EQ(local.Address(), "127.0.0.1");
  EXPECT_EQ(ConnectError("127.0.0.1", local.Port(), kBoundMs), kWSAECONNREFUSED);
}

TEST(RefusingAddress, GivesUpOnAnAddressThatIsNoAddress) {
  EXPECT_THROW(RefusingAddress(0, "not-an-address"), std::runtime_error);
}

// A connect to an address that never answers runs until its bound.
VARNEL_TEST_LABELS("UnansweredAddress.*", "slow");

TEST(UnansweredAddress, LeavesAConnectWaitingUntilTheBound) {
  const UnansweredAddress nobody(0);
  EXPECT_GT(nobody.Port(), 0);
  EXPECT_EQ(ConnectError(nobody.Address(), nobody.Port(), 300), kWSAETIMEDOUT);
}

}  // namespace
}  // namespace varnel::test
