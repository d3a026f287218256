// An active-mode data connection on IPv6 from another address than the control connection's peer,
// as from a server that does not bind its data connection to the address the client reached it
// on. ::1 is the machine's one IPv6 loopback address, so the test makes a network of its own with
// two more (support/posix/PrivateNetwork.h): the control connection runs on ::1, the foreign data
// connections come from those. As on IPv4 (IdFTPActive in IdFTPTransferTest.cpp), one from
// elsewhere is held for the grace and then taken when it is the only one, the server's completion
// reply ends the grace at once, the server's own is taken before one from elsewhere, and two from
// elsewhere cannot be told apart.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/ExceptionCheck.h"
#include "support/FtpSession.h"
#include "support/LeakCheckedTest.h"
#include "support/LoopbackAddress.h"
#include "support/PortLine.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestBytes.h"
#include "support/TestLabels.h"
#include "support/posix/PrivateNetwork.h"
#include "varnel/ftp/IdFTP.h"
#include "varnel/runtime/MemoryStream.h"

namespace varnel {
namespace {

using test::DataOptions;
using test::FtpSession;
using test::MaskPortLines;
using test::Raised;
using test::ScriptedFtpServer;
using test::StreamBytes;
using TLines = std::vector<std::string>;

// Addresses of the private network besides ::1.
const std::string kForeign = "fd00:7661::2";
const std::string kOtherForeign = "fd00:7661::3";

using IdFTPForeignIPv6 = test::LeakCheckedTest;

// Some cases wait out the grace.
VARNEL_TEST_LABELS("IdFTPForeignIPv6.*", "slow");

TEST_F(IdFTPForeignIPv6, TheOnlyDataConnectionFromAnotherAddressIsTakenAfterTheGrace) {
  // Made before any thread of the test: the scripted servers' threads run inside it.
  const test::PrivateNetwork network({kForeign, kOtherForeign});
  constexpr int32_t kGraceMs = 300;
  struct Case {
    const char* name;
    // Where the server's data connections come from, in order ("" for its own address, ::1).
    std::vector<std::string> from;
    // The pause before the 226, in ms.
    int pauseMs;
    std::string outcome;
    std::string received;
    // The least and the most the transfer may take, in ms.
    int atLeastMs;
    int atMostMs;
    // Whether the 226 was read: a failure at the grace's end comes before it.
    bool completionRead = true;
  };
  const std::string ambiguous =
      "EIdDataConnectionAmbiguous: 2 connections came from other addresses than the peer's and "
      "none from its own; none can be told to be the peer's.";
  const Case cases[] = {
      {"from another address, 226 after the grace",
       {kForeign},
       3 * kGraceMs,
       "nothing",
       "bytes from " + kForeign,
       kGraceMs,
       FtpSession::kBoundMs / 2},
      {"from another address, then 226 at once",
       {kForeign},
       0,
       "nothing",
       "bytes from " + kForeign,
       0,
       kGraceMs},
      {"from another address, then from the server's own",
       {kForeign, ""},
       0,
       "nothing",
       "bytes from ::1",
       0,
       kGraceMs},
      {"from two other addresses, 226 after the grace",
       {kForeign, kOtherForeign},
       3 * kGraceMs,
       ambiguous,
       "",
       kGraceMs,
       FtpSession::kBoundMs / 2,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FtpSession session(test::kIPv6Loopback);
    ScriptedFtpServer& server = session.Server();
    server.Expect()
        .Send("200 EPRT command successful.\r\n")
        .Expect()
        .Send("150 Opening data connection.\r\n");
    for (const std::string& from : c.from) {
      server.DataConnect("bytes from " + (from.empty() ? server.Address() : from),
                         DataOptions().From(from));
    }
    if (c.pauseMs > 0) server.Pause(c.pauseMs);
    server.Send("226 Done.\r\n");
    if (c.completionRead) server.Expect("CWD next").Send("250 Done.\r\n");
    session.Connect(false);
    TIdFTP& ftp = session.Ftp();
    ftp.SetForeignDataGrace(kGraceMs);
    std::string peerIP;
    ftp.SetOnWorkBegin([&](TIdComponent&, TWorkMode, int32_t) {
      if (ftp.DataConnection() != nullptr) peerIP = ftp.DataConnection()->SocketHandle().PeerIP();
    });
    TMemoryStream destination;
    const auto start = std::chrono::steady_clock::now();

    EXPECT_EQ(Raised([&] { ftp.Retrieve("f", destination); }), c.outcome);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(c.atLeastMs));
    EXPECT_LT(elapsed, std::chrono::milliseconds(c.atMostMs));
    EXPECT_EQ(StreamBytes(destination), c.received);
    if (c.outcome == "nothing") {
      EXPECT_EQ("bytes from " + peerIP, c.received) << "the connection read is the one taken";
    }
    EXPECT_EQ(ftp.DataConnection(), nullptr);
    TLines expected = {session.MaskedPortLine(), "retr f"};
    if (c.completionRead) {
      // The 226 was read, whatever the outcome: the next exchange is in step.
      EXPECT_EQ(Raised([&] { ftp.ChangeDirectory("next"); }), "nothing");
      expected.push_back("CWD next");
    }
    expected.push_back("Quit");
    const TLines transcript = session.Finish();
    EXPECT_EQ(MaskPortLines(transcript), expected);
    EXPECT_EQ(session.MaskedPortLine(), test::MaskedEprtLine(test::kIPv6Loopback));
  }
}

}  // namespace
}  // namespace varnel
