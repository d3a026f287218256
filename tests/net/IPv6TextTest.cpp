// IPv6 text as the socket layer reads and writes it: one parser and one canonical form, the same
// on every system.

#include <gtest/gtest.h>

#include <string>

#include "varnel/net/IdSocketHandle.h"
#include "varnel/net/IdStack.h"
#include "varnel/net/SocketApi.h"

namespace varnel {
namespace {

using socketapi::TIP6;

// The address of eight groups, most significant first.
TIP6 Groups(uint16_t g0, uint16_t g1, uint16_t g2, uint16_t g3, uint16_t g4, uint16_t g5,
            uint16_t g6, uint16_t g7) {
  const uint16_t groups[8] = {g0, g1, g2, g3, g4, g5, g6, g7};
  TIP6 ip{};
  for (int g = 0; g < 8; ++g) {
    ip[2 * g] = static_cast<uint8_t>(groups[g] >> 8);
    ip[2 * g + 1] = static_cast<uint8_t>(groups[g] & 0xFF);
  }
  return ip;
}

TEST(IPv6Text, ParsesEveryFormOfTheTextAndNothingElse) {
  struct Case {
    const char* text;
    bool ip6;
    TIP6 address;  // when ip6
  };
  const Case cases[] = {
      {"::1", true, Groups(0, 0, 0, 0, 0, 0, 0, 1)},
      {"::", true, Groups(0, 0, 0, 0, 0, 0, 0, 0)},
      {"1::", true, Groups(1, 0, 0, 0, 0, 0, 0, 0)},
      {"2001:db8::5", true, Groups(0x2001, 0xdb8, 0, 0, 0, 0, 0, 5)},
      {"2001:DB8::A:b", true, Groups(0x2001, 0xdb8, 0, 0, 0, 0, 0xa, 0xb)},
      {"1:2:3:4:5:6:7:8", true, Groups(1, 2, 3, 4, 5, 6, 7, 8)},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true,
       Groups(0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff)},
      {"0001:0002::0003", true, Groups(1, 2, 0, 0, 0, 0, 0, 3)},
      // "::" may stand for a single zero group.
      {"1:2:3:4:5:6::8", true, Groups(1, 2, 3, 4, 5, 6, 0, 8)},
      {"::2:3:4:5:6:7:8", true, Groups(0, 2, 3, 4, 5, 6, 7, 8)},
      {"1:2:3:4:5:6:7::", true, Groups(1, 2, 3, 4, 5, 6, 7, 0)},
      // The last 32 bits in dotted form.
      {"::ffff:127.0.0.1", true, Groups(0, 0, 0, 0, 0, 0xffff, 0x7f00, 1)},
      {"::1.2.3.4", true, Groups(0, 0, 0, 0, 0, 0, 0x0102, 0x0304)},
      {"1:2:3:4:5:6:1.2.3.4", true, Groups(1, 2, 3, 4, 5, 6, 0x0102, 0x0304)},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", true,
       Groups(0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff)},
      {"", false, {}},
      {":", false, {}},
      {":::", false, {}},
      {":1", false, {}},
      {"1:", false, {}},
      {"1::2::3", false, {}},
      {"1:::2", false, {}},
      {"1:2:3:4:5:6:7", false, {}},      // seven groups without "::"
      {"1:2:3:4:5:6:7:8:9", false, {}},  // nine
      {"1::2:3:4:5:6:7:8", false, {}},   // "::" standing for no group at all
      {"12345::1", false, {}},           // five digits in a group
      {"g::1", false, {}},
      {"[::1]", false, {}},  // brackets belong to URLs, not to the address
      {"fe80::1%lo", false, {}},
      {"::1/128", false, {}},
      {" ::1", false, {}},
      {"::1 ", false, {}},
      {"1:2:3:4:5:6:7:1.2.3.4", false, {}},  // nine groups' worth
      {"::1.2.3", false, {}},
      {"::1.2.3.256", false, {}},
      {"::1.2.3.4:5", false, {}},  // the dotted form only at the end
      {"1.2.3.4::", false, {}},
      {"127.0.0.1", false, {}},
      {"localhost", false, {}},
      {"::ffff:1.2.3.4.", false, {}},
      // The dotted form as in URLs (and the system's reading): no leading zeros, 0 alone aside.
      {"::0.0.0.0", true, Groups(0, 0, 0, 0, 0, 0, 0, 0)},
      {"::12.00.00.02", false, {}},
      {"::ffff:127.0.0.01", false, {}},
      {"::010.1.1.1", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TIP6 parsed = Groups(0xdead, 0xbeef, 0, 0, 0, 0, 0, 0);
    const TIP6 untouched = parsed;
    EXPECT_EQ(socketapi::ParseIP6(c.text, parsed), c.ip6);
    EXPECT_EQ(parsed, c.ip6 ? c.address : untouched);
    EXPECT_EQ(TIdStack::IsIPv6(c.text), c.ip6);
    // The socket's family follows the text: IPv6 text alone makes an IPv6 socket, but for an
    // IPv4 address that it carries mapped, which is reached over IPv4.
    const bool mapped = c.ip6 && c.address[10] == 0xff && c.address[11] == 0xff &&
                        std::string(c.text).rfind("::ffff:", 0) == 0;
    EXPECT_EQ(TIdSocketHandle::VersionOf(c.text),
              c.ip6 && !mapped ? TIdIPVersion::IPv6 : TIdIPVersion::IPv4);
  }
}

TEST(IPv6Text, IsWrittenInItsOneCanonicalForm) {
  struct Case {
    TIP6 address;
    const char* text;
  };
  const Case cases[] = {
      {Groups(0, 0, 0, 0, 0, 0, 0, 1), "::1"},
      {Groups(0, 0, 0, 0, 0, 0, 0, 0), "::"},
      {Groups(0x2001, 0xdb8, 0, 0, 0, 0, 0, 5), "2001:db8::5"},
      {Groups(0x2001, 0xDB8, 0xA, 0xBC, 0xDEF, 0xFFFF, 1, 0x10), "2001:db8:a:bc:def:ffff:1:10"},
      // A lone zero group is written out, never shortened to "::".
      {Groups(1, 0, 2, 3, 4, 5, 6, 7), "1:0:2:3:4:5:6:7"},
      // The longest run of zeros is shortened; of equal runs, the first.
      {Groups(1, 0, 0, 2, 0, 0, 0, 3), "1:0:0:2::3"},
      {Groups(1, 0, 0, 2, 3, 0, 0, 4), "1::2:3:0:0:4"},
      {Groups(0, 0, 1, 0, 0, 0, 0, 0), "0:0:1::"},
      {Groups(1, 0, 0, 0, 0, 0, 0, 0), "1::"},
      {Groups(0, 1, 2, 3, 4, 5, 6, 7), "0:1:2:3:4:5:6:7"},
      // An IPv4-mapped address ends in dotted form.
      {Groups(0, 0, 0, 0, 0, 0xffff, 0x7f00, 1), "::ffff:127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(socketapi::FormatIP6(c.address), c.text);
    TIP6 back{};
    ASSERT_TRUE(socketapi::ParseIP6(c.text, back));
    EXPECT_EQ(back, c.address);
  }
}

// The text of either family comes from one call, and is read back to the same address; an IPv4
// address in IPv6 text is the IPv4 address.
TEST(IPv6Text, EitherFamilyGoesThroughOneAddressText) {
  struct Case {
    const char* text;
    socketapi::TFamily family;
    const char* written;
  };
  const Case cases[] = {
      {"127.0.0.1", socketapi::TFamily::IPv4, "127.0.0.1"},
      {"10.20.30.40", socketapi::TFamily::IPv4, "10.20.30.40"},
      {"::1", socketapi::TFamily::IPv6, "::1"},
      {"2001:DB8:0::5", socketapi::TFamily::IPv6, "2001:db8::5"},
      {"::ffff:10.0.0.1", socketapi::TFamily::IPv4, "10.0.0.1"},
      {"::FFFF:7f00:1", socketapi::TFamily::IPv4, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    socketapi::TAddress address;
    address.Port = 2121;
    ASSERT_TRUE(socketapi::ParseAddress(c.text, address));
    EXPECT_EQ(address.Family, c.family);
    EXPECT_EQ(address.Port, 2121);
    EXPECT_EQ(socketapi::FormatAddress(address), c.written);
  }
  socketapi::TAddress address;
  EXPECT_FALSE(socketapi::ParseAddress("host.example", address));
  EXPECT_FALSE(socketapi::ParseAddress("[::1]", address));
}

TEST(IPv6Text, AddressesNeedNoLookup) {
  for (const char* host : {"::1", "2001:db8::5", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(TIdStack::ResolveHostWithin(host, TDeadline()), std::vector<std::string>{host});
  }
}

}  // namespace
}  // namespace varnel
