// The shared fixtures checked on their own, so that a machine that cannot run a real server, or a
// fault in the scripted server, shows up here by name instead of as a failure of the tool's tests.

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "support/LoopbackAddress.h"
#include "support/PortLine.h"
#include "support/TestSystem.h"
#ifndef _WIN32
#include "support/RealFtpServer.h"
#endif
#include "support/ScriptedFtpServer.h"
#include "support/TemporaryDirectory.h"
#include "support/TestSocket.h"
#include "varnel/net/IdStack.h"

namespace varnel::test {
namespace {

using socketapi::kNoSocket;
using socketapi::TSocket;

constexpr int kWaitMs = 10000;

// A raw TCP endpoint with bounded waits; every failure is a gtest failure, never a hang.
class RawConnection {
 public:
  explicit RawConnection(TSocket socket) : Socket_(socket) {}
  RawConnection(const std::string& address, int port) {
    TestSocket socket;
    EXPECT_EQ(socket.Connect(address, port, kWaitMs), 0) << address << ":" << port;
    Socket_ = socket.Release();
  }
  ~RawConnection() {
    if (Socket_ != kNoSocket) socketapi::Close(Socket_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void Write(const std::string& line) { WriteRaw(line + "\r\n"); }
  void WriteRaw(const std::string& bytes) {
    // The bytes are few, so that one send takes them even on a non-blocking socket.
    EXPECT_EQ(socketapi::Send(Socket_, bytes.data(), bytes.size()),
              static_cast<long>(bytes.size()));
  }

  // Reads one reply, multi-line or not, and returns its last line without the line end.
  std::string ReadReply() {
    for (;;) {
      const std::string line = ReadLine();
      if (line.size() < 4 || line[3] != '-') {
        return line;
      }
    }
  }

  std::string ReadLine() {
    for (;;) {
      const std::size_t end = Pending_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = Pending_.substr(0, end);
        Pending_.erase(0, end + 2);
        return line;
      }
      if (!Receive()) {
        return "(closed) " + std::exchange(Pending_, std::string());
      }
    }
  }

  // Reads until the peer closes.
  std::string ReadAll() {
    while (Receive()) {
    }
    return std::exchange(Pending_, std::string());
  }

  // How the stream ended, once a read met its end: "closed" (the peer's orderly close), "reset",
  // or empty while it has not ended.
  const std::string& End() const { return End_; }

  // Whether anything arrives within `ms` milliseconds, the end of the stream included.
  bool Silent(int ms) {
    socketapi::TPollEntry entry{Socket_, socketapi::kPollIn, 0};
    return socketapi::Poll(&entry, 1, ms) == 0;
  }

  // Closes the connection with a reset when unread bytes remain, as a client that gives up does.
  void Close() {
    socketapi::Close(Socket_);
    Socket_ = kNoSocket;
  }

 private:
  bool Receive() {
    socketapi::TPollEntry entry{Socket_, socketapi::kPollIn, 0};
    if (socketapi::Poll(&entry, 1, kWaitMs) != 1) {
      ADD_FAILURE() << "nothing received within " << kWaitMs << " ms";
      return false;
    }
    char buffer[4096];
    const long received = socketapi::Recv(Socket_, buffer, sizeof buffer);
    if (received <= 0) {
      const int32_t error = received == 0 ? 0 : socketapi::LastError();
      End_ = received == 0 ? "closed" : error == kWSAECONNRESET ? "reset" : SocketErrorText(error);
      return false;
    }
    Pending_.append(buffer, static_cast<std::size_t>(received));
    return true;
  }

  TSocket Socket_ = kNoSocket;
  std::string Pending_;
  std::string End_;
};

// Accepts one connection on a listening socket, bounded.
TSocket AcceptBounded(TSocket listener) {
  socketapi::TPollEntry entry{listener, socketapi::kPollIn, 0};
  if (socketapi::Poll(&entry, 1, kWaitMs) != 1) {
    ADD_FAILURE() << "no connection within " << kWaitMs << " ms";
    return kNoSocket;
  }
  return socketapi::Accept(listener, nullptr);
}

// The address and port of a 227 reply, from the fields in its parentheses.
void ParsePassive(const std::string& reply, std::string& address, int& port) {
  const std::size_t open = reply.find('(');
  const std::size_t end = reply.find(')', open);
  ASSERT_NE(end, std::string::npos) << reply;
  ASSERT_TRUE(
      ParsePortFields(std::string_view(reply).substr(open + 1, end - open - 1), address, port))
      << reply;
}

// A listening socket on 127.0.0.1, the local address a client on this machine announces.
TSocket ListenOnClientAddress() {
  const TSocket listener = socketapi::OpenStream();
  EXPECT_EQ(socketapi::Bind(listener, MakeAddress("127.0.0.1", 0)), 0);
  EXPECT_EQ(socketapi::Listen(listener, 1), 0);
  return listener;
}

// The real servers are programs of the Linux side, which a Windows test program cannot start.
#ifndef _WIN32
TEST(RealFtpServer, EachKindServesAFileToAnonymousInPassiveAndToTheUserInActiveMode) {
  TemporaryDirectory root;
  root.WriteFile("pub/one.bin", "Z");
  for (const auto kind : {RealFtpServer::Kind::Vsftpd, RealFtpServer::Kind::Pyftpdlib}) {
    RealFtpServer server(kind, root.Path());
    SCOPED_TRACE(server.Name());
    std::vector<std::string> replies;
    {
      RawConnection control(server.Address(), 21);
      replies.push_back(control.ReadReply().substr(0, 3));
      control.Write("USER anonymous");
      replies.push_back(control.ReadReply().substr(0, 3));
      control.Write("PASS x@example.local");
      replies.push_back(control.ReadReply().substr(0, 3));
      control.Write("TYPE I");
      replies.push_back(control.ReadReply().substr(0, 3));
      control.Write("PASV");
      const std::string passive = control.ReadReply();
      replies.push_back(passive.substr(0, 3));
      std::string address;
      int port = 0;
      ParsePassive(passive, address, port);
      RawConnection data(address, port);
      control.Write("RETR /pub/one.bin");
      replies.push_back(control.ReadReply().substr(0, 1));
      replies.push_back(data.ReadAll());
      replies.push_back(control.ReadReply().substr(0, 3));
    }
    {
      RawConnection control(server.Address(), 21);
      replies.push_back(control.ReadReply().substr(0, 3));
      control.Write("USER " + server.User());
      replies.push_back(control.ReadReply().substr(0, 3));
      control.Write("PASS " + server.Password());
      replies.push_back(control.ReadReply().substr(0, 3));
      const TSocket listener = ListenOnClientAddress();
      control.Write("PORT " + PortFields("127.0.0.1", BoundPort(listener)));
      replies.push_back(control.ReadReply().substr(0, 3));
      control.Write("RETR pub/one.bin");
      const TSocket accepted = AcceptBounded(listener);
      socketapi::Close(listener);
      RawConnection data(accepted);
      // vsftpd answers 150, pyftpdlib 125.
      replies.push_back(control.ReadReply().substr(0, 1));
      replies.push_back(data.ReadAll());
      replies.push_back(control.ReadReply().substr(0, 3));
      control.Write("QUIT");
      replies.push_back(control.ReadReply().substr(0, 3));
    }
    EXPECT_EQ(replies,
              (std::vector<std::string>{"220", "331", "230", "200", "227", "1", "Z", "226", "220",
                                        "331", "230", "200", "1", "Z", "226", "221"}))
        << server.Log();
  }
}
#endif

TEST(ScriptedFtpServer, PlaysRowsAndActiveDataAndRecordsEveryLine) {
  const int descriptors = OpenDescriptorCount();
  {
    const TSocket listener = ListenOnClientAddress();
    const std::string portLine = "PORT " + PortFields("127.0.0.1", BoundPort(listener));
    const std::string data("d\0t\r\na", 6);
    ScriptedFtpServer server(RandomLoopbackAddress(), 0);
    server.Send("220 ready\r\n", Pieces(1))
        .Expect("USER a")
        .Row("230 in\r\n", portLine)
        .Row("200 ok\r\n", "RETR x")
        .Send("150 here\r\n")
        .DataConnect(data, DataOptions().InPieces(2))
        .Row("226 done\r\n", "QUIT")
        .Send("221 bye\r\n");
    server.Start();

    std::vector<std::string> received;
    {
      RawConnection control(server.Address(), server.Port());
      received.push_back(control.ReadReply());
      control.Write("USER a");
      received.push_back(control.ReadReply());
      control.Write(portLine);
      received.push_back(control.ReadReply());
      control.Write("RETR x");
      received.push_back(control.ReadReply());
      {
        RawConnection connection(AcceptBounded(listener));
        received.push_back(connection.ReadAll());
      }
      socketapi::Close(listener);
      received.push_back(control.ReadReply());
      control.Write("QUIT");
      received.push_back(control.ReadReply());
    }

    EXPECT_EQ(received, (std::vector<std::string>{"220 ready", "230 in", "200 ok", "150 here", data,
                                                  "226 done", "221 bye"}));
    EXPECT_EQ(server.Transcript(), server.Expected());
    EXPECT_EQ(server.Errors(), "");
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST(ScriptedFtpServer, PlaysPassiveDataAndReportsAFailedStepInTheTranscript) {
  ScriptedFtpServer server(RandomLoopbackAddress(), 0);
  server.Row("220 ready\r\n", "PASV")
      .PassiveListen()
      .Expect("RETR x")
      .DataAccept("abc")
      .Send("226 done\r\n")
      .DataConnect("never sent");
  server.Start();

  std::vector<std::string> received;
  std::string address;
  {
    RawConnection control(server.Address(), server.Port());
    received.push_back(control.ReadReply());
    control.Write("PASV");
    int port = 0;
    ParsePassive(control.ReadReply(), address, port);
    control.Write("RETR x");
    {
      RawConnection connection(address, port);
      received.push_back(connection.ReadAll());
    }
    received.push_back(control.ReadReply());
    // The failed step ends the script; what the client sends after it is still recorded.
    control.Write("QUIT");
    control.WriteRaw("tail");
  }

  EXPECT_EQ(address, server.Address());
  EXPECT_EQ(received, (std::vector<std::string>{"220 ready", "abc", "226 done"}));
  EXPECT_EQ(
      server.Transcript(),
      (std::vector<std::string>{"PASV", "RETR x", "!! step 7 (DataConnect): no PORT line received",
                                "QUIT", "!! unterminated: tail"}));
  EXPECT_EQ(server.Errors(), "!! step 7 (DataConnect): no PORT line received");
}

TEST(ScriptedFtpServer, CutAfterAStepEndsTheScriptAndTheConnectionsAsAsked) {
  struct Case {
    CutKind kind;
    // How the data connection and the control connection end for the client.
    std::string dataEnd;
    std::string controlEnd;
  };
  const Case cases[] = {
      {CutKind::ControlClose, "closed", "closed"},
      {CutKind::ControlReset, "reset", "reset"},
      {CutKind::DataClose, "closed", ""},
      {CutKind::DataReset, "reset", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    ScriptedFtpServer server(RandomLoopbackAddress(), 0);
    server.Row("220 ready\r\n", "PASV")
        .PassiveListen()
        .Expect("RETR x")
        .DataAccept("abc", DataOptions().KeepOpen())
        .Send("226 never sent\r\n");
    ASSERT_EQ(server.StepCount(), 6u);
    server.CutAfter(5, c.kind).Start();

    RawConnection control(server.Address(), server.Port());
    EXPECT_EQ(control.ReadReply(), "220 ready");
    control.Write("PASV");
    std::string address;
    int port = 0;
    ParsePassive(control.ReadReply(), address, port);
    control.Write("RETR x");
    RawConnection data(address, port);
    EXPECT_EQ(data.ReadAll(), "abc");
    // What the client's receive sees of a reset depends on the system (ResetOutcomes).
    const std::string dataEnds =
        c.dataEnd == "reset" ? ResetOutcomes("reset", "closed") : c.dataEnd;
    EXPECT_TRUE(IsOneOf(data.End(), dataEnds)) << data.End() << " is not " << dataEnds;
    if (c.controlEnd.empty()) {
      // Open and silent; what the client sends is still recorded.
      EXPECT_TRUE(control.Silent(200));
      control.Write("QUIT");
    } else {
      EXPECT_EQ(control.ReadAll(), "");
      const std::string controlEnds =
          c.controlEnd == "reset" ? ResetOutcomes("reset", "closed") : c.controlEnd;
      EXPECT_TRUE(IsOneOf(control.End(), controlEnds))
          << control.End() << " is not " << controlEnds;
    }
    control.Close();
    std::vector<std::string> expected = {"PASV", "RETR x"};
    if (c.controlEnd.empty()) expected.push_back("QUIT");
    EXPECT_EQ(server.Transcript(), expected);
    EXPECT_EQ(server.Errors(), "");
  }
}

TEST(ScriptedFtpServer, CutBeforeTheFirstStepOrWithoutADataConnection) {
  {
    ScriptedFtpServer server(RandomLoopbackAddress(), 0);
    server.Send("220 never sent\r\n").CutAfter(0, CutKind::ControlClose).Start();
    RawConnection control(server.Address(), server.Port());
    EXPECT_EQ(control.ReadAll(), "");
    EXPECT_EQ(control.End(), "closed");
    control.Close();
    EXPECT_EQ(server.Errors(), "");
  }
  {
    ScriptedFtpServer server(RandomLoopbackAddress(), 0);
    server.Send("220 ready\r\n").CutAfter(1, CutKind::DataReset).Start();
    RawConnection control(server.Address(), server.Port());
    EXPECT_EQ(control.ReadReply(), "220 ready");
    control.Close();
    EXPECT_EQ(server.Errors(), "!! step 1 (Send): cut: no data connection is open");
  }
  ScriptedFtpServer past(RandomLoopbackAddress(), 0);
  past.Send("220 ready\r\n").CutAfter(2, CutKind::ControlClose);
  EXPECT_THROW(past.Start(), std::logic_error);
}

TEST(ScriptedFtpServer, FloodSendsThePieceOverAndEndsQuietlyWhenTheClientGoes) {
  {
    ScriptedFtpServer server(RandomLoopbackAddress(), 0);
    server.Flood("ab", 5).Send("\r\n").Start();
    RawConnection control(server.Address(), server.Port());
    EXPECT_EQ(control.ReadLine(), "ababa");
    control.Close();
    EXPECT_EQ(server.Errors(), "");
  }
  ScriptedFtpServer server(RandomLoopbackAddress(), 0);
  server.Flood("x", std::size_t{1} << 30).Start();
  RawConnection control(server.Address(), server.Port());
  // Far more than the socket buffers hold: the server is still sending when the client goes.
  EXPECT_FALSE(control.Silent(kWaitMs));
  control.Close();
  EXPECT_EQ(server.Errors(), "");
}

}  // namespace
}  // namespace varnel::test
