// The FTP client on an IPv6 control connection, against the scripted server on ::1: active mode
// announces the listener with EPRT, on the control connection's local address; passive mode asks
// EPSV and connects to the control connection's peer on the port the 229 names, whatever the rest
// of the reply says. Every reply the client cannot use ends the transfer with its exception and
// without a data connection anywhere, and the next command finds the client in step. (On IPv4
// the commands are PORT and PASV: the transfer tests show those.)

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "support/ExceptionCheck.h"
#include "support/FtpSession.h"
#include "support/LeakCheckedTest.h"
#include "support/LoopbackAddress.h"
#include "support/PortLine.h"
#include "support/RefusingAddress.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestBytes.h"
#include "support/TestSocket.h"
#include "varnel/ftp/IdFTP.h"
#include "varnel/ftp/IdSimpleServer.h"
#include "varnel/runtime/MemoryStream.h"
#include "varnel/runtime/StringList.h"

namespace varnel {
namespace {

using namespace std::string_literals;
using test::FtpSession;
using test::kIPv6Loopback;
using test::MaskPortLines;
using test::Raised;
using test::ScriptedFtpServer;
using test::StreamBytes;
using TLines = std::vector<std::string>;

// What the data connection was while the bytes arrived.
struct Seen {
  std::string kind;
  std::string localIP;
  int32_t localPort = 0;
  std::string peerIP;
  int32_t peerPort = 0;
};

// Records the data connection of every transfer as its work begins.
void RecordDataConnections(TIdFTP& ftp, std::vector<Seen>& seen) {
  ftp.SetOnWorkBegin([&ftp, &seen](TIdComponent&, TWorkMode, int32_t) {
    TIdTCPConnection* connection = ftp.DataConnection();
    if (connection == nullptr) return;
    Seen s;
    s.kind = dynamic_cast<TIdSimpleServer*>(connection) != nullptr ? "listener"
             : dynamic_cast<TIdTCPClient*>(connection) != nullptr  ? "client"
                                                                   : "other";
    s.localIP = connection->SocketHandle().IP();
    s.localPort = connection->SocketHandle().Port();
    s.peerIP = connection->SocketHandle().PeerIP();
    s.peerPort = connection->SocketHandle().PeerPort();
    seen.push_back(s);
  });
}

// One active-mode transfer as a server runs it: 200 to EPRT, 150 to the data command, the data
// connection from the server's address, 226.
void ScriptActive(ScriptedFtpServer& server, const std::string& data) {
  server.Expect()
      .Send("200 EPRT command successful.\r\n")
      .Expect()
      .Send("150 Opening data connection.\r\n")
      .DataConnect(data)
      .Send("226 Done.\r\n");
}

using IdFTPIPv6 = test::LeakCheckedTest;

TEST_F(IdFTPIPv6, RetrieveAndListingOfBothModesUseEprtAndEpsv) {
  const std::string file = "binary\0\r\n\xff"s + std::string(70000, 'x');
  for (const bool passive : {false, true}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    FtpSession session(kIPv6Loopback);
    ScriptedFtpServer& server = session.Server();
    // Set by the server's thread; they outlive the session, which stops that thread.
    std::atomic<int> passivePorts[2] = {0, 0};
    std::atomic<int> listens{0};
    server.Expect("user anonymous")
        .Row("230 Logged in.\r\n", "type I")
        .Row("200 Binary.\r\n", "syst")
        .Send("215 UNIX Type: L8\r\n");
    for (const std::string& data : {file, "a\r\nb\r\n"s}) {
      if (!passive) {
        ScriptActive(server, data);
        continue;
      }
      server.Expect()
          .PassiveListen([&](const std::string&, int port) {
            passivePorts[listens++] = port;
            return test::ExtendedPassiveLine(port);
          })
          .Expect()
          .DataAccept(data)
          .Send("150 Opening data connection.\r\n")
          .Send("226 Done.\r\n");
    }
    TIdFTP& ftp = session.Ftp();
    std::vector<Seen> seen;
    RecordDataConnections(ftp, seen);
    session.Connect(passive, true);
    ASSERT_EQ(session.LocalIP(), kIPv6Loopback);
    TMemoryStream destination;
    TStringList lines;

    EXPECT_EQ(Raised([&] { ftp.Retrieve("a.bin", destination); }), "nothing");
    EXPECT_EQ(Raised([&] { ftp.ListDirectory(lines, "", false); }), "nothing");

    EXPECT_EQ(StreamBytes(destination), file);
    EXPECT_EQ(TLines(lines.begin(), lines.end()), (TLines{"a", "b"}));
    EXPECT_EQ(ftp.DataConnection(), nullptr);
    ASSERT_EQ(seen.size(), 2u);
    TLines expected = {"user anonymous", "type I", "syst"};
    const std::string commands[] = {"retr a.bin", "nlst"};
    for (std::size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(commands[i]);
      EXPECT_EQ(seen[i].peerIP, kIPv6Loopback);
      EXPECT_EQ(seen[i].localIP, kIPv6Loopback);
      if (passive) {
        EXPECT_EQ(seen[i].kind, "client");
        EXPECT_EQ(seen[i].peerPort, passivePorts[i].load());
        expected.push_back("EPSV");
      } else {
        // The listener listened on the control connection's local address, and said so.
        EXPECT_EQ(seen[i].kind, "listener");
        expected.push_back(test::EprtLine(kIPv6Loopback, seen[i].localPort));
      }
      expected.push_back(commands[i]);
    }
    expected.push_back("Quit");
    EXPECT_EQ(session.Finish(), expected);
  }
}

TEST_F(IdFTPIPv6, EpsvReplyGivesThePortBetweenItsDelimitersOrFailsBeforeAnyConnection) {
  // {p}: the port of the server's passive listener; {r}: a port of ::1 that refuses connects.
  struct Case {
    const char* name;
    std::string reply;
    std::string outcome;
    // Whether the client goes on to send the data command.
    bool commandSent;
  };
  const std::string invalid =
      "EIdInvalidExtendedPassiveReply: Extended passive reply names no port as (|||port|).";
  const std::string opening = "229 Entering Extended Passive Mode ";
  const Case cases[] = {
      {"| as delimiter", opening + "(|||{p}|)", "nothing", true},
      {"! as delimiter", opening + "(!!!{p}!)", "nothing", true},
      {"~ as delimiter", opening + "(~~~{p}~)", "nothing", true},
      {"# as delimiter", opening + "(###{p}#)", "nothing", true},
      {"a letter as delimiter", opening + "(xxx{p}x)", "nothing", true},
      {"a trailing full stop", opening + "(|||{p}|).", "nothing", true},
      {"text after the parenthesis", "229 EPSV ok (|||{p}|) and more text", "nothing", true},
      {"a reply of two lines", "229-Extended passive\r\n229 Entering (|||{p}|)", "nothing", true},
      {"other brackets before the port's", "229 Extended Passive Mode (EPSV) ok (|||{p}|)",
       "nothing", true},
      {"227 to EPSV", "227 Entering Passive Mode (0,0,0,0,4,1).",
       "EIdProtocolReplyError(227): 227 Entering Passive Mode (0,0,0,0,4,1).", false},
      {"500 to EPSV", "500 'EPSV': command not understood.",
       "EIdProtocolReplyError(500): 500 'EPSV': command not understood.", false},
      {"a delimiter missing before the port", opening + "(||{p}|)", invalid, false},
      {"the delimiter missing after the port", opening + "(|||{p})", invalid, false},
      {"mixed delimiters before the port", opening + "(|!|{p}|)", invalid, false},
      {"another delimiter after the port", opening + "(|||{p}!)", invalid, false},
      {"a digit as delimiter", opening + "(111{p}1)", invalid, false},
      {"a blank as delimiter", opening + "(   {p} )", invalid, false},
      {"no opening parenthesis", opening + "|||{p}|)", invalid, false},
      {"no closing parenthesis", opening + "(|||{p}|", invalid, false},
      {"no port", opening + "(||||)", invalid, false},
      {"a sign before the port", opening + "(|||+{p}|)", invalid, false},
      {"port 0", opening + "(|||0|)",
       "EIdInvalidPassivePort: Passive reply names port 0, outside 1 to 65535.", false},
      {"port 65536", opening + "(|||65536|)",
       "EIdInvalidPassivePort: Passive reply names port 65536, outside 1 to 65535.", false},
      // Six digits whose value is the listener's port: read as a port, it would connect there.
      {"six digits", opening + "(|||0{p}|)", invalid, false},
      // A well-formed reply whose port nobody listens on: the server gives up on the command.
      {"a port that refuses", opening + "(|||{r}|)",
       "EIdProtocolReplyError(425): 425 Can't open data connection.", true},
  };
  const test::RefusingAddress refusing(0, kIPv6Loopback);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FtpSession session(kIPv6Loopback);
    ScriptedFtpServer& server = session.Server();
    const std::string refusingPort = std::to_string(refusing.Port());
    std::atomic<int> passivePort{0};
    server.Expect("EPSV").PassiveListen([&](const std::string&, int port) {
      passivePort = port;
      std::string line = c.reply + "\r\n";
      for (const auto& [word, value] :
           {std::pair{"{p}"s, std::to_string(port)}, std::pair{"{r}"s, refusingPort}}) {
        if (const std::size_t at = line.find(word); at != std::string::npos) {
          line.replace(at, word.size(), value);
        }
      }
      return line;
    });
    if (c.outcome == "nothing") {
      server.Expect("retr f")
          .DataAccept("bytes")
          .Send("150 Opening data connection.\r\n")
          .Send("226 Done.\r\n");
    } else if (c.commandSent) {
      server.Expect("retr f").Send("425 Can't open data connection.\r\n");
    }
    // Only the data connection of a usable reply reached the listener, and no other came.
    server.Expect("CWD next").ExpectNoDataConnection().Send("250 Done.\r\n");
    TIdFTP& ftp = session.Ftp();
    std::vector<Seen> seen;
    RecordDataConnections(ftp, seen);
    session.Connect(true);
    TMemoryStream destination;

    EXPECT_EQ(Raised([&] { ftp.Retrieve("f", destination); }), c.outcome);
    EXPECT_EQ(StreamBytes(destination), c.outcome == "nothing" ? "bytes" : "");
    EXPECT_EQ(ftp.DataConnection(), nullptr);
    EXPECT_TRUE(ftp.IsConnected());
    if (c.outcome == "nothing") {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].peerIP, kIPv6Loopback);
      EXPECT_EQ(seen[0].peerPort, passivePort.load());
    }
    EXPECT_EQ(Raised([&] { ftp.ChangeDirectory("next"); }), "nothing");
    TLines expected = {"EPSV"};
    if (c.commandSent) expected.push_back("retr f");
    expected.push_back("CWD next");
    expected.push_back("Quit");
    EXPECT_EQ(session.Finish(), expected);
  }
}

TEST_F(IdFTPIPv6, EprtRefusedWith500FailsBeforeTheDataCommand) {
  // A server that has no EPRT answers 500: the transfer fails with the reply, sends nothing more
  // for it and leaves no listener behind.
  for (const bool listing : {false, true}) {
    SCOPED_TRACE(listing ? "listing" : "retrieve");
    FtpSession session(kIPv6Loopback);
    session.Server()
        .Expect()
        .Send("500 Unknown command.\r\n")
        .Expect("CWD next")
        .Send("250 Done.\r\n");
    session.Connect(false);
    TIdFTP& ftp = session.Ftp();
    TMemoryStream destination;
    TStringList lines;
    lines.Add("old");

    EXPECT_EQ(Raised([&] {
                if (listing) {
                  ftp.ListDirectory(lines, "", true);
                } else {
                  ftp.Retrieve("f", destination);
                }
              }),
              "EIdProtocolReplyError(500): 500 Unknown command.");
    EXPECT_EQ(ftp.DataConnection(), nullptr);
    EXPECT_EQ(TLines(lines.begin(), lines.end()), TLines{"old"});
    EXPECT_EQ(Raised([&] { ftp.ChangeDirectory("next"); }), "nothing");
    const TLines transcript = session.Finish();
    EXPECT_EQ(MaskPortLines(transcript), (TLines{session.MaskedPortLine(), "CWD next", "Quit"}));
    std::string address;
    int port = 0;
    ASSERT_TRUE(test::ParseEprtLine(transcript.front(), address, port)) << transcript.front();
    EXPECT_EQ(address, kIPv6Loopback);
    EXPECT_EQ(test::ConnectError(address, port, FtpSession::kBoundMs), test::kWSAECONNREFUSED)
        << "the listener is open";
  }
}

}  // namespace
}  // namespace varnel
