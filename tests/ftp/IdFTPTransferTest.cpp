#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "varnel/connection/IdException.h"
#include "varnel/ftp/IdFTP.h"
#include "varnel/ftp/IdSimpleServer.h"
#include "varnel/runtime/MemoryStream.h"
#include "varnel/runtime/StringList.h"
#include "support/ExceptionCheck.h"
#include "support/LeakCheckedTest.h"
#include "support/LoopbackAddress.h"
#include "support/ScriptedFtpServer.h"

namespace varnel {
namespace {

using namespace std::string_literals;
using test::DataOptions;
using test::Raised;
using test::ScriptedFtpServer;
using TLines = std::vector<std::string>;

// Bound on every reply and data connection the client waits for, so that a client that waits
// wrongly fails the test instead of hanging it.
constexpr int32_t kBoundMs = 10000;

// "' は整数ではありません" (is not an integer), after the quoted text.
const std::string kNotAnInteger =
    "' \x82\xcd\x90\xae\x90\x94\x82\xc5\x82\xcd\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";

std::string Commas(std::string address) {
  for (char& c : address) {
    if (c == '.') c = ',';
  }
  return address;
}

// Splits "PORT h1,h2,h3,h4,p1,p2" (decimal fields of 0 to 255) into its address fields and its
// port; false for anything else.
bool ParsePortLine(const std::string& line, std::string& fields, int32_t& port) {
  if (line.rfind("PORT ", 0) != 0) return false;
  int values[6];
  size_t position = 5;
  for (int i = 0; i < 6; ++i) {
    const size_t end = line.find_first_not_of("0123456789", position);
    const size_t stop = end == std::string::npos ? line.size() : end;
    if (stop == position || stop - position > 3) return false;
    values[i] = std::stoi(line.substr(position, stop - position));
    if (values[i] > 255) return false;
    if (i == 3) fields = line.substr(5, stop - 5);
    const char expected = i < 5 ? ',' : '\0';
    if ((stop < line.size() ? line[stop] : '\0') != expected) return false;
    position = stop + 1;
  }
  port = values[4] * 256 + values[5];
  return port > 0;
}

// The transcript with the port fields of every well-formed PORT line shown as "*,*": the port is
// the system's choice.
TLines MaskPorts(TLines lines) {
  for (std::string& line : lines) {
    std::string fields;
    int32_t port = 0;
    if (ParsePortLine(line, fields, port)) line = "PORT " + fields + ",*,*";
  }
  return lines;
}

// Connects a plain socket to address:port, waiting at most kBoundMs, and gives 0 or the errno of
// the failure (ETIMEDOUT when the bound ran out).
int ConnectError(const std::string& address, int32_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
  int error = connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 ? 0 : errno;
  if (error == EINPROGRESS) {
    pollfd entry{fd, POLLOUT, 0};
    error = ETIMEDOUT;
    if (poll(&entry, 1, kBoundMs) > 0) {
      socklen_t length = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    }
  }
  close(fd);
  return error;
}

// Connects to the address and port of the last PORT line in the transcript, as ConnectError;
// -1 when there is none.
int ConnectErrorToAnnouncedPort(const TLines& transcript) {
  for (auto line = transcript.rbegin(); line != transcript.rend(); ++line) {
    std::string fields;
    int32_t port = 0;
    if (ParsePortLine(*line, fields, port)) {
      std::string address = fields;
      for (char& c : address) {
        if (c == ',') c = '.';
      }
      return ConnectError(address, port);
    }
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

std::string Bytes(const TStream& stream) {
  const auto& memory = dynamic_cast<const TMemoryStream&>(stream);
  return std::string(memory.Memory(), static_cast<size_t>(memory.Size()));
}

TLines LinesOf(const TStringList& list) { return TLines(list.begin(), list.end()); }

// A client and a scripted server on a loopback address of its own whose script begins with the
// greeting. The test adds the rest of the script; Connect starts it and connects without logging
// in; Finish logs out and gives what the server received.
class Session {
 public:
  Session() : Server_(test::ClaimLoopbackListener()) { Server_.Send("220 ready\r\n"); }

  ScriptedFtpServer& Server() { return Server_; }
  TIdFTP& Ftp() { return Ftp_; }

  void Connect(bool passive, bool login = false) {
    Server_.Start();
    Ftp_.SetHost(Server_.Address());
    Ftp_.SetPort(Server_.Port());
    Ftp_.SetReplyTimeout(kBoundMs);
    Ftp_.SetTransferTimeout(kBoundMs);
    Ftp_.SetPassive(passive);
    Ftp_.SetUser("anonymous");
    Ftp_.ConnectAndLogin(login);
    LocalIP_ = Ftp_.SocketHandle().IP();
  }

  // The control connection's local address, where an active-mode listener must listen.
  const std::string& LocalIP() const { return LocalIP_; }
  // The PORT line this client must send, its port fields masked.
  std::string MaskedPortLine() const { return "PORT " + Commas(LocalIP_) + ",*,*"; }

  TLines Finish() {
    Ftp_.LogOut();
    return Server_.Transcript();
  }

 private:
  ScriptedFtpServer Server_;
  TIdFTP Ftp_;
  std::string LocalIP_;
};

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
            return "227 Entering Passive Mode (" + Commas(address) + "," +
                   std::to_string(port / 256) + "," + std::to_string(port % 256) + ")\r\n";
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
      // Ignored while a transfer runs.
      ftp.SetTransferType(TIdFTPTransferType::ftASCII);
    });
    session.Connect(passive, true);
    TMemoryStream destination;
    destination.Write("head", 4);
    EXPECT_EQ(Raised([&] { ftp.Retrieve("a.bin", destination); }), "nothing");

    EXPECT_EQ(Bytes(destination), "head" + data);
    EXPECT_EQ(begins, 1);
    EXPECT_TRUE(senderIsDataConnection);
    EXPECT_EQ(ftp.DataConnection(), nullptr);
    EXPECT_EQ(ftp.TransferType(), TIdFTPTransferType::ftBinary);
    EXPECT_EQ(peerIP, server.Address());
    TLines expected = {"user anonymous", "type I", "syst"};
    if (passive) {
      EXPECT_EQ(kind, "client");
      EXPECT_EQ(peerPort, passivePort.load());
      expected.push_back("PASV");
    } else {
      EXPECT_EQ(kind, "listener");
      EXPECT_EQ(localIP, session.LocalIP());
      expected.push_back("PORT " + Commas(localIP) + "," + std::to_string(localPort / 256) + "," +
                         std::to_string(localPort % 256));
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
    EXPECT_EQ(MaskPorts(transcript), (TLines{passive ? "PASV" : session.MaskedPortLine(),
                                             "retr missing", "CWD next", "Quit"}));
    if (!passive) {
      EXPECT_EQ(ConnectErrorToAnnouncedPort(transcript), ECONNREFUSED) << "the listener is open";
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
  // {h}: the server's address fields, {f}: another loopback address's, {p1} {p2}: the port's.
  const std::string forms[] = {
      "227 Entering Passive Mode ({h},{p1},{p2})\r\n",
      "227 Entering Passive Mode {h},{p1},{p2}\r\n",
      "227 Entering Passive Mode ({h},{p1},{p2},7,9)\r\n",
      "227 Entering Passive Mode ({f},{p1},{p2})\r\n",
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
          if (line.find("{h}") != std::string::npos) put("{h}", Commas(address));
          if (line.find("{f}") != std::string::npos) put("{f}", Commas(foreign));
          put("{p1}", std::to_string(port / 256));
          put("{p2}", std::to_string(port % 256));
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
    EXPECT_EQ(Bytes(destination), "listing bytes");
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

TEST_F(IdFTPActive, OnlyTheServersOwnDataConnectionIsRead) {
  for (const bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "from another address" : "from the server's address");
    Session session;
    ScriptedFtpServer& server = session.Server();
    const std::string from = foreign ? AnotherLoopbackAddress(server.Address()) : server.Address();
    server.Expect()
        .Send("200 PORT command successful.\r\n")
        .Expect()
        .Send("150 Opening data connection.\r\n")
        .DataConnect("slipped in",
                     DataOptions{.from = from, .pieces = {}, .reset = false, .keepOpen = false});
    if (!foreign) server.Send("226 Done.\r\n");
    session.Connect(false);
    TIdFTP& ftp = session.Ftp();
    TMemoryStream destination;

    const std::string outcome = Raised([&] { ftp.Retrieve("f", destination); });
    if (foreign) {
      EXPECT_EQ(outcome, "EIdForeignDataConnection: Refused a data connection from " + from +
                             ": the server is " + server.Address() + ".");
      EXPECT_EQ(Bytes(destination), "");
    } else {
      EXPECT_EQ(outcome, "nothing");
      EXPECT_EQ(Bytes(destination), "slipped in");
    }
    EXPECT_EQ(ftp.DataConnection(), nullptr);
    EXPECT_TRUE(ftp.IsConnected());
    EXPECT_EQ(MaskPorts(session.Finish()), (TLines{session.MaskedPortLine(), "retr f", "Quit"}));
  }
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
    EXPECT_EQ(MaskPorts(transcript), expected);
    EXPECT_EQ(ConnectErrorToAnnouncedPort(transcript), ECONNREFUSED) << "the listener is open";
  }
}

TEST_F(IdFTPActive, CompletionSentBeforeTheDataConnectionWaitsForIt) {
  for (const bool oneSend : {true, false}) {
    SCOPED_TRACE(oneSend ? "150 and 226 in one send" : "226 in a send of its own");
    Session session;
    ScriptedFtpServer& server = session.Server();
    server.Expect().Send("200 PORT command successful.\r\n").Expect();
    if (oneSend) {
      server.Send("150 Opening data connection.\r\n226 Done.\r\n");
    } else {
      server.Send("150 Opening data connection.\r\n").Pause(50).Send("226 Done.\r\n");
    }
    // The pause lets the client wait for the data connection with the 226 already there.
    server.Pause(100).DataConnect("late bytes");
    session.Connect(false);
    TIdFTP& ftp = session.Ftp();
    TMemoryStream destination;

    EXPECT_EQ(Raised([&] { ftp.Retrieve("f", destination); }), "nothing");
    EXPECT_EQ(Bytes(destination), "late bytes");
    EXPECT_EQ(MaskPorts(session.Finish()), (TLines{session.MaskedPortLine(), "retr f", "Quit"}));
  }
}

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
    if (c.passive) {
      server.Expect()
          .PassiveListen()
          .Expect()
          .DataAccept("first part", data)
          .Send("150 Opening data connection.\r\n");
    } else {
      server.Expect()
          .Send("200 PORT command successful.\r\n")
          .Expect()
          .Send("150 Opening data connection.\r\n")
          .DataConnect("first part", data);
    }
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
    EXPECT_EQ(Bytes(destination), "first part");
    EXPECT_EQ(ftp.DataConnection(), nullptr);
    // Both replies were read: the next exchange is in step.
    EXPECT_EQ(Raised([&] { ftp.ChangeDirectory("next"); }), "nothing");
    TLines expected = {c.passive ? "PASV" : session.MaskedPortLine(), "retr f"};
    if (c.abort) expected.push_back("ABOR");
    expected.push_back("CWD next");
    expected.push_back("Quit");
    EXPECT_EQ(MaskPorts(session.Finish()), expected);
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
  EXPECT_EQ(MaskPorts(session.Finish()), expected);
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
  EXPECT_EQ(MaskPorts(session.Finish()), expected);
}

}  // namespace
}  // namespace varnel
