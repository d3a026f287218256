// The private network on its own: inside it the added address is local and the machine's
// listeners are not there; once it is gone, the thread is back on the machine's network.

#include <string>

#include "gtest/gtest.h"
#include "support/TestSocket.h"
#include "support/TestSystem.h"
#include "support/posix/PrivateNetwork.h"
#include "varnel/net/IdStack.h"
#include "varnel/net/SocketApi.h"

namespace varnel::test {
namespace {

constexpr int kBoundMs = 5000;
const std::string kAdded = "fd00:7661::2";

// Whether a socket can be bound to `address`: 0 or the error number.
int32_t BindError(const std::string& address) { return TestSocket::For(address).BindTo(address); }

TEST(PrivateNetwork, HasTheAddedAddressAndPortsOfItsOwnUntilItEnds) {
  const int descriptors = OpenDescriptorCount();
  // A listener of the machine's network, on ::1.
  const socketapi::TSocket outside = socketapi::OpenStream(socketapi::TFamily::IPv6);
  ASSERT_EQ(socketapi::Bind(outside, MakeAddress("::1", 0)), 0);
  ASSERT_EQ(socketapi::Listen(outside, 4), 0);
  socketapi::TAddress bound;
  ASSERT_EQ(socketapi::LocalAddress(outside, bound), 0);
  const int port = bound.Port;
  ASSERT_EQ(BindError(kAdded), kWSAEADDRNOTAVAIL) << "the machine has the address already";
  {
    const PrivateNetwork network({kAdded});
    EXPECT_EQ(BindError(kAdded), 0);
    EXPECT_EQ(BindError("::1"), 0);
    EXPECT_EQ(BindError("127.0.0.1"), 0);
    EXPECT_EQ(ConnectError("::1", port, kBoundMs), kWSAECONNREFUSED)
        << "the machine's listener is reachable from inside";
  }
  EXPECT_EQ(BindError(kAdded), kWSAEADDRNOTAVAIL);
  EXPECT_EQ(ConnectError("::1", port, kBoundMs), 0) << "not back on the machine's network";
  socketapi::Close(outside);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

}  // namespace
}  // namespace varnel::test
