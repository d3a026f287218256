#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/ExceptionCheck.h"
#include "support/FtpSession.h"
#include "support/LeakCheckedTest.h"
#include "support/LoopbackAddress.h"
#include "support/PortLine.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestBytes.h"
#include "support/TestLabels.h"
#include "support/TestSocket.h"
#include "support/TestSystem.h"
#include "varnel/ftp/IdFTP.h"
#include "varnel/ftp/IdFTPException.h"
#include "varnel/ftp/IdSimpleServer.h"
#include "varnel/runtime/MemoryStream.h"
#include "varnel/runtime/StringList.h"

namespace varnel {
namespace {

using namespace std::string_literals;
using test::DataOptions;
using test::MaskPortLines;
using test::PortFields;
using test::Raised;
using test::ScriptedFtpServer;
using test::StreamBytes;
using TLines = std::vector<std::string>;

// Bound on every reply and data connection the client waits for, so that a client that waits
// wrongly fails the test instead of hanging it.
constexpr int32_t kBoundMs = 10000;

// "' は整数ではありません" (is not an integer), after the quoted text.
const std::string kNotAnInteger =
    "' \x82\xcd\x90\xae\x90\x94\x82\xc5\x82\xcd\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";

// Connects to the address and port of the last PORT line in the transcript, waiting at most
// kBoundMs, and gives 0 or the socket error number of the failure (kWSAETIMEDOUT when the bound ran
// out); -1 when there is no PORT line.
int ConnectErrorToAnnouncedPort(const TLines& transcript) {
  for (auto line = transcript.rbegin(); line != transcript.rend(); ++line) {
    std::string address;
    int port = 0;
    if (test::ParsePortLine(*line, address, port))
      return test::ConnectError(address, port, kBoundMs);
  }
  return -1;
}

std::string AnotherLoopbackAddress(const std::string& besides) {
  std::string address;
  do {
    address = test::RandomLoopbackAddress();
  } while (address == besides);
  return address;
}

TLines LinesOf(const TStringList& list) { return TLines(list.begin(), list.end()); }

using Session = test::FtpSession;

// Adds one active-mode transfer as a server runs it: 200 to PORT, 150 to the data command, the
// data connection, then `completion`.
void ScriptActive(ScriptedFtpServer& server, const std::string& data,
                  const std::string& completion = "226 Done.\r\n") {
  server.Expect()
      .Send("200 PORT command successful.\r\n")
      .Expect()
      .Send("150 Opening data connection.\r\n")
      .DataConnect(data)
      .Send(completion);
}

// Adds the opening of one transfer as a server runs it, up to the data: in passive mode the 227,
// the data connection accepted and the 150; in active mode 200 to PORT, the 150 and, when
// `connects`, the data connection.
void ScriptOpening(ScriptedFtpServer& server, bool passive, const std::string& data,
                   const DataOptions& options, bool connects = true) {
  if (passive) {
    server.Expect()
        .PassiveListen()
        .Expect()
        .DataAccept(data, options)
        .Send("150 Opening data connection.\r\n");
    return;
  }
  server.Expect()
      .Send("200 PORT command successful.\r\n")
      .Expect()
      .Send("150 Opening data connection.\r\n");
  if (connects) server.DataConnect(data, options);
}

// Every test leaves the process with the descriptors it found.
using IdFTPTransfer = test::LeakCheckedTest;
using IdFTPPassive = test::LeakCheckedTest;
using IdFTPActive = test::LeakCheckedTest;
using IdFTPCompletion = test::LeakCheckedTest;
using IdFTPListDirectory = test::LeakCheckedTest;

TEST_F(IdFTPTransfer, RetrieveExchangesOfBothModes) {
  const std::string data = "binary\0\r\n\xff"s + std::string(70000, 'x') + "\r";
  for (const bool passive : {false, true}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    // Set by the server's thread; it outlives the session, which stops that thread.
    std::atomic<int> passivePort{0};
    Session session;
    ScriptedFtpServer& server = session.Server();
    server.Expect("user anonymous")
        .Row("230 Logged in.\r\n", "type I")
        .Row("200 Binary.\r\n", "syst")
        .Send("215 UNIX Type: L8\r\n");
    if (passive) {
      server.Expect()
          .PassiveListen([&](const std::string& address, int port) {
            passivePort = port;
            return "227 Entering Passive Mode (" + PortFields(address, port) + ")\r\n";
          })
          .Expect()
          .DataAccept(data)
          .Send("150 Opening data connection.\r\n")
          .Send("226 Done.\r\n");
    } else {
      ScriptActive(server, data);
    }

    // What the data connection is while the bytes arrive.
    TIdFTP& ftp = session.Ftp();
    int begins = 0;
    bool senderIsDataConnection = false;
    std::string kind;
    std::string localIP;
    std::string peerIP;
    int32_t localPort = 0;
    int32_t peerPort = 0;
    int32_t receiveSize = 0;
    int32_t receiveLinger = -1;
    EXPECT_EQ(ftp.DataRecvBufferSize(), 256 * 1024);
    // A size of each mode's own, so that neither passes on the other's or on the default.
    const int32_t dataReceiveSize = passive ? 5000 : 7000;
    ftp.SetDataRecvBufferSize(dataReceiveSize);
    EXPECT_EQ(ftp.DataReceiveLinger(), 50);
    const int32_t dataReceiveLinger = passive ? 70 : 90;
    ftp.SetDataReceiveLinger(dataReceiveLinger);
    ftp.SetOnWorkBegin([&](TIdComponent& sender, TWorkMode, int32_t) {
      ++begins;
      TIdTCPConnection* connection = ftp.DataConnection();
      senderIsDataConnection = connection != nullptr && &sender == connection;
      kind = dynamic_cast<TIdSimpleServer*>(connection) != nullptr ? "listener"
             : dynamic_cast<TIdTCPClient*>(connection) != nullptr  ? "client"
                                                                   : "none";
      if (connection == nullptr) return;
      localIP = connection->SocketHandle().IP();
      localPort = connection->SocketHandle().Port();
      peerIP = connection->SocketHandle().PeerIP();
      peerPort = connection->SocketHandle().PeerPort();
      receiveSize = connection->RecvBufferSize();
      receiveLinger = connection->ReceiveLinger();
      // Ignored while a transfer runs.
      ftp.SetTransferType(TIdFTPTransferType::ftASCII);
    });
    session.Connect(passive, true);
    TMemoryStream destination;
    destination.Write("head", 4);
    EXPECT_EQ(Raised([&] { ftp.Retrieve("a.bin", destination); }), "nothing");

    EXPECT_EQ(StreamBytes(destination), "head" + data);
    EXPECT_EQ(begins, 1);
    EXPECT_TRUE(senderIsDataConnection);
    EXPECT_EQ(ftp.DataConnection(), nullptr);
    EXPECT_EQ(ftp.TransferType(), TIdFTPTransferType::ftBinary);
    EXPECT_EQ(peerIP, server.Address());
    EXPECT_EQ(receiveSize, dataReceiveSize);
    EXPECT_EQ(receiveLinger, dataReceiveLinger);
    EXPECT_EQ(ftp.ReceiveLinger(), 0);
    EXPECT_EQ(ftp.RecvBufferSize(), 32768);
    TLines expected = {"user anonymous", "type I", "syst"};
    if (passive) {
      EXPECT_EQ(kind, "client");
      EXPECT_EQ(peerPort, passivePort.load());
      expected.push_back("PASV");
    } else {
      EXPECT_EQ(kind, "listener");
      EXPECT_EQ(localIP, session.LocalIP());
      expected.push_back("PORT " + PortFields(localIP, localPort));
    }
    expected.push_back("retr a.bin");
    expected.push_back("Quit");
    EXPECT_EQ(session.Finish(), expected);
  }
}

TEST_F(IdFTPTransfer, AnnouncePortSplitsAddressAndPortIntoFields) {
  struct Case {
    std::string ip;
    int32_t port;
    std::string line;
  };
  const Case cases[] = {
      {"192.0.2.10", 4 * 256 + 1, "PORT 192,0,2,10,4,1"},
      {"192.0.2.10", 195 * 256 + 80, "PORT 192,0,2,10,195,80"},
      {"10.0.0.1", 21, "PORT 10,0,0,1,0,21"},
      {"127.0.0.1", 256, "PORT 127,0,0,1,1,0"},
      {"127.0.0.1", 65535, "PORT 127,0,0,1,255,255"},
  };
  Session session;
  TLines expected;
  for (const Case& c : cases) {
    session.Server().Expect(c.line).Send("200 PORT command successful.\r\n");
    expected.push_back(c.line);
  }
  expected.push_back("Quit");
  session.Connect(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TIdSocketHandle handle;
    handle.SetIP(c.ip);
    handle.SetPort(c.port);
    session.Ftp().AnnouncePort(handle);
  }
  EXPECT_EQ(session.Finish(), expected);
}

TEST_F(IdFTPTransfer, RefusedDataCommandReadsNoCompletionAndClosesTheChannel) {
  for (const bool passive : {false, true}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    Session session;
    ScriptedFtpServer& server = session.Server();
    if (passive) {
      server.Expect().PassiveListen();
    } else {
      server.Expect().Send("200 PORT command successful.\r\n");
    }
    // A completion reply read after the refusal would take the place of the 250.
    server.Expect().Send("550 No such file.\r\n").Expect("CWD next").Send("250 Done.\r\n");
    session.Connect(passive);
    TIdFTP& ftp = session.Ftp();
    TMemoryStream destination;

    EXPECT_EQ(Raised([&] { ftp.Retrieve("missing", destination); }),
              "EIdProtocolReplyError(550): 550 No such file.");
    EXPECT_EQ(ftp.DataConnection(), nullptr);
    EXPECT_TRUE(ftp.IsConnected());
    EXPECT_EQ(Raised([&] { ftp.ChangeDirectory("next"); }), "nothing");
    const TLines transcript = session.Finish();
    EXPECT_EQ(MaskPortLines(transcript), (TLines{passive ? "PASV" : session.MaskedPortLine(),
                                                 "retr missing", "CWD next", "Quit"}));
    if (!passive) {
      EXPECT_EQ(ConnectErrorToAnnouncedPort(transcript), test::kWSAECONNREFUSED)
          << "the listener is open";
    }
  }
}

TEST_F(IdFTPTransfer, LineBreakOrNulInANameOrSpecificationIsRefusedBeforeAnythingIsSent) {
  Session session;
  session.Connect(false);
  TIdFTP& ftp = session.Ftp();
  const std::string expected =
      "EIdIllegalCommandArgument: Command argument contains CR, LF or NUL; the command was not "
      "sent.";
  for (const std::string& bad : {"\r"s, "\n"s, "\0"s}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    const std::string argument = "a" + bad + "DELE precious";
    TMemoryStream destination;
    EXPECT_EQ(Raised([&] { ftp.Retrieve(argument, destination); }), expected);
    TStringList lines;
    lines.Add("old");
    EXPECT_EQ(Raised([&] { ftp.ListDirectory(lines, argument, true); }), expected);
    EXPECT_EQ(LinesOf(lines), TLines{"old"});
    EXPECT_EQ(ftp.DataConnection(), nullptr);
  }
  EXPECT_TRUE(ftp.IsConnected());
  EXPECT_EQ(session.Finish(), TLines{"Quit"});
}

TEST_F(IdFTPPassive, EveryUsableReplyFormConnectsToTheServer) {
  // {h}: the fields of the server's address and the port, {f}: another loopback address's and the
  // port.
  const std::string forms[] = {
      "227 Entering Passive Mode ({h})\r\n",
      "227 Entering Passive Mode {h}\r\n",
      "227 Entering Passive Mode ({h},7,9)\r\n",
      "227 Entering Passive Mode ({f})\r\n",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    Session session;
    const std::string foreign = AnotherLoopbackAddress(session.Server().Address());
    session.Server()
        .Expect()
        .PassiveListen([form, foreign](const std::string& address, int port) {
          std::string line = form;
          auto put = [&](const std::string& name, const std::string& value) {
            line.replace(line.find(name), name.size(), value);
          };
          if (line.find("{h}") != std::string::npos) put("{h}", PortFields(address, port));
          if (line.find("{f}") != std::string::npos) put("{f}", PortFields(foreign, port));
          return line;
        })
        .Expect()
        .DataAccept("listing bytes")
        .Send("150 Opening data connection.\r\n")
        .Send("226 Done.\r\n");
    TIdFTP& ftp = session.Ftp();
    std::string peerIP;
    ftp.SetOnWorkBegin([&](TIdComponent&, TWorkMode, int32_t) {
      peerIP = ftp.DataConnection()->SocketHandle().PeerIP();
    });
    session.Connect(true);
    TMemoryStream destination;

    EXPECT_EQ(Raised([&] { ftp.Retrieve("f", destination); }), "nothing");
    EXPECT_EQ(StreamBytes(destination), "listing bytes");
    EXPECT_EQ(peerIP, session.Server().Address());
    EXPECT_EQ(session.Finish(), (TLines{"PASV", "retr f", "Quit"}));
  }
}

TEST_F(IdFTPPassive, ReplyWithoutAUsablePortFailsBeforeTheCommand) {
  struct Case {
    std::string reply;
    std::string outcome;
  };
  const Case cases[] = {
      {"227 Entering Passive Mode (127,0,0,1,4)\r\n", "EConvertError: '" + kNotAnInteger},
      {"227 Entering Passive Mode (127,0,0,1,x,1)\r\n", "EConvertError: 'x" + kNotAnInteger},
      {"227 Entering Passive Mode )127,0,0,1,4,1(\r\n", "EConvertError: '" + kNotAnInteger},
      {"227 Entering Passive Mode (127,0,0,1,0,0)\r\n",
       "EIdInvalidPassivePort: Passive reply names port 0, outside 1 to 65535."},
      {"227 Entering Passive Mode (127,0,0,1,256,0)\r\n",
       "EIdInvalidPassivePort: Passive reply names port 65536, outside 1 to 65535."},
      {"227 Entering Passive Mode (127,0,0,1,-1,255)\r\n",
       "EIdInvalidPassivePort: Passive reply names port -1, outside 1 to 65535."},
      {"200 Not passive.\r\n", "EIdProtocolReplyError(200): 200 Not passive."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Session session;
    session.Server().Expect().Send(c.reply);
    session.Connect(true);
    TIdFTP& ftp = session.Ftp();
    TMemoryStream destination;

    EXPECT_EQ(Raised([&] { ftp.Retrieve("f", destination); }), c.outcome);
    EXPECT_EQ(ftp.DataConnection(), nullptr);
    EXPECT_TRUE(ftp.IsConnected());
    EXPECT_EQ(session.Finish(), (TLines{"PASV", "Quit"}));
  }
}

// The active-mode waits: slow for the bounds they wait out, and run under ThreadSanitizer
// with the aborts from another thread, since the data listener is what an abort acts on.
VARNEL_TEST_LABELS("IdFTPActive.*", "slow tsan");

TEST_F(IdFTPActive, OnlyTheServersOwnDataConnectionIsRead) {
  // Another host's connection is held unread and the wait goes on for the server's own, which is
  // the one read; only the bound on that wait ends a transfer to which the server never connects
  // when it runs out before the grace for the one held (ForeignDataGrace, 2 s) has ended.
  constexpr int32_t kAcceptBoundMs = 1000;
  struct Case {
    const char* name;
    bool foreignFirst;
    bool serversOwn;
    std::string outcome;
    std::string received;
  };
  const Case cases[] = {
      {"from the server's address", false, true, "nothing", "server bytes"},
      {"from another address, then from the server's", true, true, "nothing", "server bytes"},
      {"from another address only", true, false,
       "EIdAcceptTimeout: Timed out waiting for the incoming connection.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    ScriptedFtpServer& server = session.Server();
    const std::string foreign = AnotherLoopbackAddress(server.Address());
    server.Expect()
        .Send("200 PORT command successful.\r\n")
        .Expect()
        .Send("150 Opening data connection.\r\n");
    if (c.foreignFirst) server.DataConnect("slipped in", DataOptions().From(foreign));
    if (c.serversOwn) server.Pause(100).DataConnect("server bytes").Send("226 Done.\r\n");
    session.Connect(false);
    TIdFTP& ftp = session.Ftp();
    ftp.SetTransferTimeout(kAcceptBoundMs);
    TMemoryStream destination;

    EXPECT_EQ(Raised([&] { ftp.Retrieve("f", destination); }), c.outcome);
    EXPECT_EQ(StreamBytes(destination), c.received);
    EXPECT_EQ(ftp.DataConnection(), nullptr);
    EXPECT_TRUE(ftp.IsConnected());
    EXPECT_EQ(MaskPortLines(session.Finish()),
              (TLines{session.MaskedPortLine(), "retr f", "Quit"}));
  }
}

// The server's connection is reset while it waits in the listener's queue: the connection the
// client then accepts is dead already. The transfer fails, and no socket of it stays open.
TEST_F(IdFTPActive, DataConnectionResetBeforeItIsAcceptedFailsAndLeaksNothing) {
  Session session;
  ScriptedFtpServer& server = session.Server();
  server.Expect()
      .Send("200 PORT command successful.\r\n")
      .Expect()
      .DataConnect("", DataOptions().Reset())
      .Pause(100)
      .Send("150 Opening data connection.\r\n");
  session.Connect(false);
  TIdFTP& ftp = session.Ftp();
  ftp.SetTransferTimeout(1000);
  TMemoryStream destination;
  const int descriptorsBefore = test::OpenDescriptorCount();

  EXPECT_NE(Raised([&] { ftp.Retrieve("f", destination); }), "nothing");
  EXPECT_EQ(ftp.DataConnection(), nullptr);
  EXPECT_EQ(test::OpenDescriptorCount(), descriptorsBefore) << "a descriptor leaked";
  EXPECT_EQ(MaskPortLines(session.Finish()), (TLines{session.MaskedPortLine(), "retr f", "Quit"}));
}

TEST_F(IdFTPActive, WaitForTheDataConnectionEndsWithTheServersFailure) {
  struct Case {
    const char* name;
    std::function<void(ScriptedFtpServer&)> afterCommand;
    std::string outcome;
    bool staysConnected;
  };
  const Case cases[] = {
      {"150, then 425",
       [](ScriptedFtpServer& s) {
         // The pause lets the client reach its wait before the 425 arrives.
         s.Send("150 Opening data connection.\r\n")
             .Pause(100)
             .Send("425 Can't open data connection.\r\n");
       },
       "EIdProtocolReplyError(425): 425 Can't open data connection.", true},
      {"150 and 425 in one send",
       [](ScriptedFtpServer& s) {
         s.Send("150 Opening data connection.\r\n425 Can't open data connection.\r\n");
       },
       "EIdProtocolReplyError(425): 425 Can't open data connection.", true},
      {"150, then the control connection closes",
       [](ScriptedFtpServer& s) {
         s.Send("150 Opening data connection.\r\n").Pause(100).CloseControl();
       },
       "EIdConnClosedGracefully: Connection Closed Gracefully.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    // The server holds the control connection open past the client's own bound: only what it
    // sent can end the wait.
    test::ScriptBounds bounds;
    bounds.drainMs = 2 * kBoundMs;
    session.Server().SetBounds(bounds);
    session.Server().Expect().Send("200 PORT command successful.\r\n").Expect();
    c.afterCommand(session.Server());
    session.Connect(false);
    TIdFTP& ftp = session.Ftp();
    TMemoryStream destination;

    EXPECT_EQ(Raised([&] { ftp.Retrieve("f", destination); }), c.outcome);
    EXPECT_EQ(ftp.DataConnection(), nullptr);
    EXPECT_EQ(ftp.IsConnected(), c.staysConnected);
    const TLines transcript = session.Finish();
    TLines expected = {session.MaskedPortLine(), "retr f"};
    if (c.staysConnected) expected.push_back("Quit");
    EXPECT_EQ(MaskPortLines(transcript), expected);
    EXPECT_EQ(ConnectErrorToAnnouncedPort(transcript), test::kWSAECONNREFUSED)
        << "the listener is open";
  }
}

TEST_F(IdFTPActive, CompletionWithoutADataConnectionFailsAtOnce) {
  // The server says it has sent the data, and no connection has come: the transfer fails at once,
  // not when the bound on the wait runs out, and the completion reply is read, so that the next
  // exchange is in step.
  for (const bool oneSend : {true, false}) {
    SCOPED_TRACE(oneSend ? "150 and 226 in one send" : "226 in a send of its own");
    Session session;
    ScriptedFtpServer& server = session.Server();
    server.Expect().Send("200 PORT command successful.\r\n").Expect();
    if (oneSend) {
      server.Send("150 Opening data connection.\r\n226 Done.\r\n");
    } else {
      server.Send("150 Opening data connection.\r\n")
          .Pause(50)
          .Send("226-Done,\r\n226 really.\r\n");
    }
    server.Expect("CWD next").Send("250 Done.\r\n");
    session.Connect(false);
    TIdFTP& ftp = session.Ftp();
    TMemoryStream destination;
    const auto start = std::chrono::steady_clock::now();

    EXPECT_EQ(Raised([&] { ftp.Retrieve("f", destination); }),
              "EIdNoDataConnection: The peer reported the transfer done, but no data connection "
              "came from it.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBoundMs / 10))
        << "the failure waited for the bound";
    EXPECT_EQ(StreamBytes(destination), "");
    EXPECT_EQ(ftp.DataConnection(), nullptr);
    EXPECT_EQ(Raised([&] { ftp.ChangeDirectory("next"); }), "nothing");
    const TLines transcript = session.Finish();
    EXPECT_EQ(MaskPortLines(transcript),
              (TLines{session.MaskedPortLine(), "retr f", "CWD next", "Quit"}));
    EXPECT_EQ(ConnectErrorToAnnouncedPort(transcript), test::kWSAECONNREFUSED)
        << "the listener is open";
  }
}

TEST_F(IdFTPActive, DataConnectionFromAnotherAddressIsTakenWhenItIsTheOnlyOne) {
  // Servers that do not bind their data connection to the address the client reached them on
  // connect from another of their addresses. That connection is held unread for ForeignDataGrace;
  // the server's completion reply ends the grace at once. Two from elsewhere cannot be told
  // apart: the transfer fails.
  constexpr int32_t kGraceMs = 300;
  struct Case {
    const char* name;
    int foreign;
    // The pause between the data connections and the 226, in ms.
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
      {"from another address, then 226", 1, 0, "nothing", "server bytes", 0, kGraceMs},
      {"from another address, 226 after the grace", 1, 3 * kGraceMs, "nothing", "server bytes",
       kGraceMs, kBoundMs / 2},
      {"from two other addresses, then 226", 2, 0, ambiguous, "", 0, kGraceMs},
      {"from two other addresses, 226 after the grace", 2, 3 * kGraceMs, ambiguous, "", kGraceMs,
       kBoundMs / 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    ScriptedFtpServer& server = session.Server();
    server.Expect()
        .Send("200 PORT command successful.\r\n")
        .Expect()
        .Send("150 Opening data connection.\r\n");
    std::string from = server.Address();
    for (int i = 0; i < c.foreign; ++i) {
      from = AnotherLoopbackAddress(from);
      server.DataConnect("server bytes", DataOptions().From(from));
    }
    if (c.pauseMs > 0) server.Pause(c.pauseMs);
    server.Send("226 Done.\r\n");
    if (c.completionRead) server.Expect("CWD next").Send("250 Done.\r\n");
    session.Connect(false);
    TIdFTP& ftp = session.Ftp();
    EXPECT_EQ(ftp.ForeignDataGrace(), 2000);
    // A grace this short must be passed with the 226 after it; with the default one it would
    // always come first.
    if (c.pauseMs > 0) ftp.SetForeignDataGrace(kGraceMs);
    TMemoryStream destination;
    const auto start = std::chrono::steady_clock::now();

    EXPECT_EQ(Raised([&] { ftp.Retrieve("f", destination); }), c.outcome);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(c.atLeastMs));
    EXPECT_LT(elapsed, std::chrono::milliseconds(c.atMostMs));
    EXPECT_EQ(StreamBytes(destination), c.received);
    EXPECT_EQ(ftp.DataConnection(), nullptr);
    TLines expected = {session.MaskedPortLine(), "retr f"};
    if (c.completionRead) {
      // The 226 was read, whatever the outcome: the next exchange is in step.
      EXPECT_EQ(Raised([&] { ftp.ChangeDirectory("next"); }), "nothing");
      expected.push_back("CWD next");
    }
    expected.push_back("Quit");
    EXPECT_EQ(MaskPortLines(session.Finish()), expected);
  }
}

// A transfer aborted, from another thread too.
VARNEL_TEST_LABELS("IdFTPCompletion.*Abort*", "tsan");

TEST_F(IdFTPCompletion, CutShortTransferSucceedsOnlyWhenTheCallerAbortedIt) {
  struct Case {
    const char* name;
    bool passive;
    bool abort;
    std::string replies;
    std::string outcome;
  };
  const std::string cutShort = "426 Connection closed; transfer aborted.\r\n";
  const Case cases[] = {
      {"active, 426 then 226", false, false, cutShort + "226 Closing.\r\n",
       "EIdProtocolReplyError(426): 426 Connection closed; transfer aborted."},
      {"passive, 426 then 226", true, false, cutShort + "226 Closing.\r\n",
       "EIdProtocolReplyError(426): 426 Connection closed; transfer aborted."},
      {"active, aborted, 426 then 226", false, true, cutShort + "226 Closing.\r\n", "nothing"},
      {"passive, aborted, 426 then 226", true, true, cutShort + "226 Closing.\r\n", "nothing"},
      {"active, 426 then 550", false, false, cutShort + "550 Gone.\r\n",
       "EIdProtocolReplyError(550): 550 Gone."},
      {"active, aborted, 426 then 250", false, true, cutShort + "250 Other.\r\n",
       "EIdProtocolReplyError(250): 250 Other."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    ScriptedFtpServer& server = session.Server();
    // An aborted transfer's data connection stays open until the server has read ABOR.
    const DataOptions data{.from = "", .pieces = {}, .reset = false, .keepOpen = c.abort};
    ScriptOpening(server, c.passive, "first part", data);
    if (c.abort) server.Expect("ABOR");
    server.Send(c.replies).DataClose().Expect("CWD next").Send("250 Done.\r\n");

    TIdFTP& ftp = session.Ftp();
    EXPECT_EQ(Raised([&] { ftp.AbortTransfer(); }), "nothing") << "no connection, no transfer";
    bool aborted = false;
    ftp.SetOnWork([&](TIdComponent&, TWorkMode, int32_t count) {
      if (c.abort && count > 0 && !aborted) {
        aborted = true;
        ftp.AbortTransfer();
      }
    });
    session.Connect(c.passive);
    TMemoryStream destination;

    EXPECT_EQ(Raised([&] { ftp.Retrieve("f", destination); }), c.outcome);
    EXPECT_EQ(aborted, c.abort);
    EXPECT_EQ(ftp.TransferAbortedByCaller(), c.abort);
    EXPECT_EQ(StreamBytes(destination), "first part");
    EXPECT_EQ(ftp.DataConnection(), nullptr);
    // Both replies were read: the next exchange is in step.
    EXPECT_EQ(Raised([&] { ftp.ChangeDirectory("next"); }), "nothing");
    TLines expected = {c.passive ? "PASV" : session.MaskedPortLine(), "retr f"};
    if (c.abort) expected.push_back("ABOR");
    expected.push_back("CWD next");
    expected.push_back("Quit");
    EXPECT_EQ(MaskPortLines(session.Finish()), expected);
  }
}

TEST_F(IdFTPCompletion, AbortFromAnotherThreadEndsTheTransferUnderWay) {
  struct Case {
    const char* name;
    bool passive;
    // Whether the server connects for the data; without, the abort meets the wait for it.
    bool connects;
    std::string outcome;
  };
  const Case cases[] = {
      {"active, reading", false, true, "nothing"},
      {"passive, reading", true, true, "nothing"},
      // The abort closes the listener: the server cannot connect, says so, then answers ABOR.
      {"active, waiting for the data connection", false, false, "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    ScriptedFtpServer& server = session.Server();
    // The data connection stays open and silent: only the abort can end the read.
    const DataOptions data = DataOptions().KeepOpen();
    ScriptOpening(server, c.passive, "first part", data, c.connects);
    server.Expect("ABOR");
    if (c.connects) {
      server.Send("426 Transfer aborted.\r\n226 Closing.\r\n").DataClose();
    } else {
      server.Send("425 Can't open data connection.\r\n225 No transfer to ABOR.\r\n");
    }

    TIdFTP& ftp = session.Ftp();
    // Set on the transfer's thread when the data's first bytes arrive, read by the aborting one.
    std::atomic<bool> dataArrived{false};
    ftp.SetOnWork([&](TIdComponent& sender, TWorkMode, int32_t count) {
      if (&sender != &ftp && count > 0) dataArrived = true;
    });
    session.Connect(c.passive);
    std::thread aborter([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
      while (std::chrono::steady_clock::now() < until &&
             !(c.connects ? dataArrived.load() : ftp.DataConnection() != nullptr)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ftp.AbortTransfer();
    });
    TMemoryStream destination;
    const std::string outcome = Raised([&] { ftp.Retrieve("f", destination); });
    aborter.join();

    EXPECT_EQ(outcome, c.outcome);
    EXPECT_TRUE(ftp.TransferAbortedByCaller());
    EXPECT_EQ(StreamBytes(destination), c.connects ? "first part" : "");
    EXPECT_EQ(ftp.DataConnection(), nullptr);
    EXPECT_TRUE(ftp.IsConnected());
    TLines expected = {c.passive ? "PASV" : session.MaskedPortLine(), "retr f", "ABOR", "Quit"};
    EXPECT_EQ(MaskPortLines(session.Finish()), expected);
  }
}

// Aborts at many moments, each in a transfer of its own.
VARNEL_TEST_LABELS("IdFTPCompletion.AbortFromAnotherThreadAtAnyMomentLeavesTheClientSound", "slow");

TEST_F(IdFTPCompletion, AbortFromAnotherThreadAtAnyMomentLeavesTheClientSound) {
  // Aborts land at random moments: during the wait for the data connection, during the read,
  // during the completion reply, after the transfer. Whatever the outcome, the data
  // channel is gone and nothing leaked; the thread sanitizer build checks the rest.
  const std::string data(256 * 1024, 'd');
  std::minstd_rand random(20261216);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Session session;
    // A send of the data that the abort cut short ends the server's script; it then closes the
    // control connection soon rather than after the usual drain.
    test::ScriptBounds bounds;
    bounds.drainMs = 200;
    session.Server().SetBounds(bounds);
    session.Server()
        .Expect()
        .Send("200 PORT command successful.\r\n")
        .Expect()
        .Send("150 Opening data connection.\r\n")
        .DataConnect(data, DataOptions().InPieces(16384, 200))
        .Send("226 Done.\r\n");
    session.Connect(false);
    TIdFTP& ftp = session.Ftp();
    const int delayUs = static_cast<int>(random() % 20000);
    // With no transfer running an abort acts at once on its own thread, so it may come only once
    // the transfer has begun, or once this thread has stopped using the client.
    std::atomic<bool> transferDone{false};
    std::thread aborter([&] {
      while (ftp.DataConnection() == nullptr && !transferDone) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
      ftp.AbortTransfer();
    });
    TMemoryStream destination;
    const std::string outcome = Raised([&] { ftp.Retrieve("f", destination); });
    transferDone = true;
    aborter.join();

    // The scripted server ends its script when a send of the data fails, and then the control
    // connection: a real server would answer the ABOR instead.
    const bool expected =
        outcome == "nothing" ||
        outcome == "EIdDataConnectionNotAccepted: The data connection was not accepted." ||
        outcome == "EIdConnClosedGracefully: Connection Closed Gracefully." ||
        outcome == "EIdSocketError(10054): Socket Error # 10054\r\nConnection reset by peer.";
    EXPECT_TRUE(expected) << outcome;
    EXPECT_EQ(data.compare(0, static_cast<size_t>(destination.Size()), StreamBytes(destination)),
              0);
    EXPECT_EQ(ftp.DataConnection(), nullptr);
    session.Finish();
  }
}

TEST_F(IdFTPCompletion, OnlyTheAllowedCodesEndAListing) {
  struct Case {
    std::string reply;
    std::string outcome;
  };
  const Case cases[] = {
      {"225 Data connection open.\r\n", "nothing"},
      {"226 Done.\r\n", "nothing"},
      {"250 Done.\r\n", "nothing"},
      {"200 Odd.\r\n", "EIdProtocolReplyError(200): 200 Odd."},
      {"451 Local error.\r\n", "EIdProtocolReplyError(451): 451 Local error."},
      {"550 Gone.\r\n", "EIdProtocolReplyError(550): 550 Gone."},
  };
  Session session;
  for (const Case& c : cases) ScriptActive(session.Server(), "a\r\nb\r\n", c.reply);
  session.Connect(false);
  TLines expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    TStringList lines;
    lines.Add("old");
    EXPECT_EQ(Raised([&] { session.Ftp().ListDirectory(lines, "", true); }), c.outcome);
    EXPECT_EQ(LinesOf(lines), (c.outcome == "nothing" ? TLines{"a", "b"} : TLines{"old"}));
    EXPECT_EQ(session.Ftp().DataConnection(), nullptr);
    expected.push_back(session.MaskedPortLine());
    expected.push_back("list");
  }
  expected.push_back("Quit");
  EXPECT_EQ(MaskPortLines(session.Finish()), expected);
}

TEST_F(IdFTPListDirectory, CommandFormsAndLineSplitting) {
  struct Case {
    std::string specification;
    bool detailed;
    std::string listing;
    std::string command;
    TLines lines;
  };
  const Case cases[] = {
      {"", true, "a\r\nb\r\n", "list", {"a", "b"}},
      {"", false, "a\nb", "nlst", {"a", "b"}},
      {"pub  ", true, "a\rb\r", "list pub", {"a", "b"}},
      {"  -la", true, "a\r\n\r\nb\n\n", "list   -la", {"a", "", "b", ""}},
      {" x y ", false, "a\0b\nc\r\n"s, "nlst  x y", {"a"}},
      {"\t", true, "", "list", {}},
  };
  Session session;
  for (const Case& c : cases) ScriptActive(session.Server(), c.listing);
  session.Connect(false);
  TLines expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + testing::PrintToString(c.listing));
    TStringList lines;
    lines.Add("old");
    session.Ftp().ListDirectory(lines, c.specification, c.detailed);
    EXPECT_EQ(LinesOf(lines), c.lines);
    expected.push_back(session.MaskedPortLine());
    expected.push_back(c.command);
  }
  expected.push_back("Quit");
  EXPECT_EQ(MaskPortLines(session.Finish()), expected);
}

// Opens one transfer with `preliminary` as the 150 reply, sends `data` and "226".
void ScriptSized(ScriptedFtpServer& server, bool passive, const std::string& preliminary,
                 const std::string& data) {
  if (passive) {
    server.Expect().PassiveListen().Expect().DataAccept(data).Send(preliminary);
  } else {
    server.Expect()
        .Send("200 PORT command successful.\r\n")
        .Expect()
        .Send(preliminary)
        .DataConnect(data);
  }
  server.Send("226 Done.\r\n");
}

TEST_F(IdFTPCompletion, BinaryRetrieveThatEndsShortOfItsAnnouncedSizeFails) {
  struct Case {
    const char* name;
    std::string preliminary;
    std::string data;
    TIdFTPTransferType type;
    bool listing;
    std::string outcome;
  };
  const std::string shortOf10 =
      "EIdTransferIncomplete: The transfer ended after 5 of the 10 bytes announced.";
  const auto binary = TIdFTPTransferType::ftBinary;
  const auto ascii = TIdFTPTransferType::ftASCII;
  const Case cases[] = {
      {"fewer bytes", "150 Opening BINARY mode data connection for f (10 bytes).\r\n", "12345",
       binary, false, shortOf10},
      {"more bytes", "150 Opening BINARY mode data connection for f (3 bytes).\r\n", "12345",
       binary, false,
       "EIdTransferIncomplete: The transfer ended after 5 of the 3 bytes announced."},
      {"125 announces too", "125 Data connection already open; (10 bytes)\r\n", "12345", binary,
       false, shortOf10},
      {"the size announced", "150 Opening BINARY mode data connection for f (5 bytes).\r\n",
       "12345", binary, false, "nothing"},
      {"empty file announced", "150 Opening (0 bytes).\r\n", "", binary, false, "nothing"},
      {"no size announced", "150 Opening data connection.\r\n", "12345", binary, false, "nothing"},
      {"not a count", "150 Opening f (1x bytes).\r\n", "12345", binary, false, "nothing"},
      {"a count too large to be one", "150 Opening f (99999999999999999999999 bytes).\r\n", "12345",
       binary, false, "nothing"},
      {"ASCII retrieve", "150 Opening ASCII mode data connection for f (10 bytes).\r\n", "12345",
       ascii, false, "nothing"},
      {"listing", "150 Here comes the listing (10 bytes).\r\n", "12345", binary, true, "nothing"},
  };
  for (const Case& c : cases) {
    for (const bool passive : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (passive ? ", passive" : ", active"));
      Session session;
      ScriptSized(session.Server(), passive, c.preliminary, c.data);
      session.Server().Expect("CWD next").Send("250 Done.\r\n");
      TIdFTP& ftp = session.Ftp();
      ftp.SetTransferType(c.type);
      session.Connect(passive);
      TMemoryStream destination;
      destination.Write("head", 4);
      TStringList lines;
      EXPECT_EQ(Raised([&] {
                  if (c.listing) {
                    ftp.ListDirectory(lines, "", false);
                  } else {
                    ftp.Retrieve("f", destination);
                  }
                }),
                c.outcome);
      // The completion reply was read either way: the next exchange is in step.
      EXPECT_EQ(Raised([&] { ftp.ChangeDirectory("next"); }), "nothing");
      session.Finish();
    }
  }
}

}  // namespace
}  // namespace varnel
