/*
 * Checks the static error and address functions of TIdStack, two functions of the socket layer
 * beneath it, and the lifetime of the shared TIdStack instance. Most tests are tables: a loop runs
 * the rows through the same calls, with a scoped trace naming the row that failed. The Raised
 * helper turns an exception into text of the form "Class(number): message", or "nothing" when none
 * came, so type, number and message are compared as one string. The test on real failures needs
 * its ports held open while it runs, and the lifetime test needs a process in which no network
 * component is alive.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/ExceptionCheck.h"
#include "support/LoopbackAddress.h"
#include "support/RefusingAddress.h"
#include "support/TestSocket.h"
#include "varnel/net/IdStack.h"
#include "varnel/net/IdTCPClient.h"
#include "varnel/net/SocketApi.h"

namespace varnel {
namespace {

using test::Raised;

// Takes each number through three layers that must agree: the bare description, the message built
// around it, and the exception carrying that message. For 10061 these are "Connection refused.",
// then "Socket Error # 10061", CR LF and the description, then the same text behind
// "EIdSocketError(10061): ".
TEST(IdStackErrors, EveryNumberHasItsDescriptionAndMessage) {
  struct Case {
    int32_t number;
    const char* description;
  };
  // The texts are compared exactly, so tidying a blank or a full stop in the product's table
  // breaks a row here.
  const Case cases[] = {
      {10004, "Interrupted system call."},
      {10009, "Bad file number."},
      {10013, "Access denied."},
      {10014, "Bad address."},
      {10022, "Invalid argument."},
      {10024, "Too many open files."},
      {10035, "Operation would block. "},  // with its trailing blank
      {10036, "Operation now in progress."},
      {10037, "Operation already in progress."},
      {10038, "Socket operation on non-socket."},
      {10039, "Destination address required."},
      {10040, "Message too long."},
      {10041, "Protocol wrong type for socket."},
      {10042, "Bad protocol option."},
      {10043, "Protocol not supported."},
      {10044, "Socket type not supported."},
      {10045, "Operation not supported on socket."},
      {10046, "Protocol family not supported."},
      {10047, "Address family not supported by protocol family."},
      {10048, "Address already in use."},
      {10049, "Cannot assign requested address."},
      {10050, "Network is down."},
      {10051, "Network is unreachable."},
      {10052, "Net dropped connection or reset."},
      {10053, "Software caused connection abort."},
      {10054, "Connection reset by peer."},
      {10055, "No buffer space available."},
      {10056, "Socket is already connected."},
      {10057, "Socket is not connected."},
      {10058, "Cannot send or receive after socket is closed."},
      {10059, "Too many references, cannot splice."},
      {10060, "Connection timed out."},
      {10061, "Connection refused."},
      {10062, "Too many levels of symbolic links."},
      {10063, "File name too long."},
      {10064, "Host is down."},
      {10065, "No route to host."},
      {10066, "Directory not empty"},  // without a full stop
      // Numbers outside the table: empty description, the message ends with CR LF.
      {10000, ""},
      {10067, ""},
      {11001, ""},
      {0, ""},
      {-1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "number " << c.number);
    EXPECT_STREQ(TIdStack::ErrorDescription(c.number), c.description);
    // The description is appended even when it is empty, so number 0 must give "Socket Error # 0"
    // followed by CR LF and no further text.
    const std::string message =
        "Socket Error # " + std::to_string(c.number) + "\r\n" + c.description;
    EXPECT_EQ(TIdStack::SocketErrorMessage(c.number), message);
    EXPECT_EQ(Raised([&] { TIdStack::RaiseSocketError(c.number); }),
              "EIdSocketError(" + std::to_string(c.number) + "): " + message);
  }
}

// The result decides first and the number second: a result of 0 or 5 returns false whatever the
// number, and with -1 the number is looked up in the list passed by the caller. A listed number
// returns true, and the unlisted ones here raise.
TEST(IdStackErrors, CheckForSocketErrorToleratesOnlyTheListedNumbers) {
  struct Case {
    long result;
    int32_t number;
    bool tolerated;
    int32_t raised;  // 0: nothing raised
  };
  const Case cases[] = {
      {0, kWSAESHUTDOWN, false, 0},        // not a failure: the number is not looked at
      {5, kWSAECONNRESET, false, 0},       // nor here
      {-1, kWSAESHUTDOWN, true, 0},        // in the list
      {-1, kWSAECONNRESET, false, 10054},  // every other number raises
      {-1, 10061, false, 10061},           //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "result " << c.result << ", number " << c.number);
    bool tolerated = false;
    // When the call raises, the assignment does not happen and tolerated keeps its initial false,
    // which is what the raising rows expect.
    const std::string outcome = Raised(
        [&] { tolerated = TIdStack::CheckForSocketError(c.result, c.number, {kWSAESHUTDOWN}); });
    EXPECT_EQ(outcome, c.raised == 0 ? "nothing"
                                     : "EIdSocketError(" + std::to_string(c.raised) +
                                           "): " + TIdStack::SocketErrorMessage(c.raised));
    EXPECT_EQ(tolerated, c.tolerated);
  }
}

// Failures that every system reports with the same number, made through the socket interface.
TEST(IdStackErrors, LastErrorGivesTheNumberOfTheSocketCallThatFailed) {
  // Filled in by ClaimLoopbackPort and kept open until after the loop, because the first case
  // needs its port to be in use when it binds to the same address and port.
  socketapi::TSocket taken = socketapi::kNoSocket;
  const std::string address = test::ClaimLoopbackPort(0, taken);
  // Lives to the end of the test, so that its address and port go on refusing while the second
  // case connects to them.
  const test::RefusingAddress refusing(0);
  struct Case {
    const char* call;
    // A std::function rather than a plain function pointer, since the cases capture the address,
    // the taken socket and the refusing port by reference.
    std::function<int(socketapi::TSocket)> fail;
    int32_t number;
  };
  const Case cases[] = {
      {"bind to a port in use",
       [&](socketapi::TSocket s) {
         return socketapi::Bind(s, test::MakeAddress(address, test::BoundPort(taken)));
       },
       kWSAEADDRINUSE},
      {"connect to a port where nothing listens",
       [&](socketapi::TSocket s) {
         return socketapi::Connect(s, test::MakeAddress(refusing.Address(), refusing.Port()));
       },
       test::kWSAECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // A new socket for each case keeps a failed bind or connect from influencing the next one.
    const socketapi::TSocket socket = socketapi::OpenStream();
    ASSERT_NE(socket, socketapi::kNoSocket);
    EXPECT_EQ(c.fail(socket), -1);
    // Read straight after the failing call and before Close, because a later socket call may
    // replace the last error.
    EXPECT_EQ(TIdStack::LastError(), c.number);
    socketapi::Close(socket);
  }
  socketapi::Close(taken);
}

// One parser of dotted text for the whole layer: what IsIP takes, ParseIP reads as the address
// its digits say in decimal, and nothing else is taken by either.
TEST(IdStackResolve, IsIPAndParseIPTakeTheSameFourDecimalPartsUpTo255) {
  struct Case {
    const char* text;
    bool ip;
    uint32_t address;  // when ip
  };
  const Case cases[] = {
      {"127.0.0.1", true, 0x7F000001},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"10.20.30.40", true, 0x0A141E28},
      // Leading zeros change nothing, and every part is decimal: "010" is 10, "08" is 8.
      {"127.00.00.5", true, 0x7F000005},
      {"127.000.000.001", true, 0x7F000001},
      {"010.1.2.3", true, 0x0A010203},
      {"1.2.3.08", true, 0x01020308},
      {"001.002.003.255", true, 0x010203FF},
      {"256.0.0.1", false, 0},
      {"1.2.3.256", false, 0},
      {"0256.0.0.1", false, 0},
      {"1.2.3.0001", false, 0},  // at most three digits a part
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1.2.3.4.", false, 0},
      {".1.2.3", false, 0},
      {"1..2.3", false, 0},
      {"", false, 0},
      {"a.b.c.d", false, 0},
      {"1.2.3.x", false, 0},
      {"0x7f.0.0.1", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3.4 ", false, 0},
      {"-1.2.3.4", false, 0},
      {"+1.2.3.4", false, 0},
      {"1.2.3.1000", false, 0},
      {"localhost", false, 0},
      {"ftp.example.com", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TIdStack::IsIP(c.text), c.ip);
    // A marker that no accepted row yields. A rejected text must leave it in place, which shows
    // that ParseIP writes its output on success alone and not part by part.
    uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(socketapi::ParseIP(c.text, address), c.ip);
    EXPECT_EQ(address, c.ip ? c.address : 0xDEADBEEF);
  }
}

TEST(IdStackResolve, LocalhostInAnyCaseAndDottedAddressesNeedNoLookup) {
  struct Case {
    const char* host;
    const char* address;
  };
  const Case cases[] = {
      {"LOCALHOST", "127.0.0.1"}, {"localhost", "127.0.0.1"}, {"LocalHost", "127.0.0.1"},
      {"lOCALHOST", "127.0.0.1"}, {"10.1.2.3", "10.1.2.3"},   {"127.45.6.7", "127.45.6.7"},
      {"0.0.0.0", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(TIdStack::ResolveHost(c.host), c.address);
  }
}

TEST(IdStackResolve, UnresolvableNamesRaiseHostNotFound) {
  // The explicit length 10 keeps the zero byte inside the string: 5 characters, the zero, then 4
  // more. Without it the constructor would stop at "local". The last row shows that a trailing
  // blank is not trimmed to make "localhost", and the .invalid domain is reserved, so the first
  // name cannot exist.
  const std::string cases[] = {
      "no-such-host.invalid",
      "",
      std::string("local\0host", 10),
      "localhost ",
  };
  for (const std::string& host : cases) {
    SCOPED_TRACE(testing::Message() << "host \"" << host << "\"");
    // The message stops after CR LF because 11001 has no description in the table.
    EXPECT_EQ(Raised([&] { TIdStack::ResolveHost(host); }),
              "EIdSocketError(11001): Socket Error # 11001\r\n");
  }
}

// Looks at the bytes in memory, not at the integer, so the expectation holds on little-endian and
// big-endian machines alike: the most significant byte, 0x01, must come first.
TEST(IdStackResolve, ByteOrderConversionIsBigEndianOnTheWire) {
  const uint32_t wire = TIdStack::HToNL(0x01020304u);
  // Reading through unsigned char is allowed for an object of any type, so this does not break the
  // aliasing rules.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&wire);
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[3], 0x04);
  EXPECT_EQ(TIdStack::NToHL(wire), 0x01020304u);
}

// Two components of different types overlap. The instance must appear with the first, survive its
// destruction because the second still needs it, and go with the second.
TEST(IdStackService, LivesFromTheFirstNetworkComponentToTheLast) {
  // The later checks mean nothing if a component is already alive, so the test stops here in that
  // case.
  ASSERT_FALSE(TIdStack::Exists()) << "a network component outlived an earlier test";
  auto first = std::make_unique<TIdTCPClient>();
  EXPECT_TRUE(TIdStack::Exists());
  // Kept for its address, to show below that the instance was not replaced when the first
  // component died. It must not be used after the second is gone.
  TIdStack& service = TIdStack::Instance();
  auto second = std::make_unique<TIdTCPConnection>();
  first.reset();
  EXPECT_TRUE(TIdStack::Exists());
  EXPECT_EQ(&TIdStack::Instance(), &service);
  second.reset();
  EXPECT_FALSE(TIdStack::Exists());
}

}  // namespace
}  // namespace varnel
