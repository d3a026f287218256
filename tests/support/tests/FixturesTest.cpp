// The shared fixtures checked on their own, so that a fault in the scripted server shows up here by
// name instead of as a failure of the tool's tests (the real servers: posix/FixturesTest.cpp).

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "support/LoopbackAddress.h"
#include "support/PortLine.h"
#include "support/ScriptedFtpServer.h"
#include "support/TemporaryDirectory.h"
#include "support/TestLabels.h"
#include "support/TestSocket.h"
#include "support/TestSystem.h"
#include "support/tests/RawConnection.h"
#include "varnel/net/IdStack.h"

namespace varnel::test {
namespace {

// Plays one whole active-mode session against the scripted server. Row stands for two steps, a
// Send and then an Expect, so each reply is paired with the client line that must follow it. The
// client keeps strictly to that order, since a reply comes only once the line before it has been
// read.
TEST(ScriptedFtpServer, PlaysRowsAndActiveDataAndRecordsEveryLine) {
  const int descriptors = OpenDescriptorCount();
  {
    const TSocket listener = ListenOnClientAddress();
    const std::string portLine = "PORT " + PortFields("127.0.0.1", BoundPort(listener));
    // The length is given because the data holds a NUL byte: built from the literal alone, the
    // string would stop after "d". The line break inside it shows that the data passes through
    // unchanged.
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
    // The script is complete before the start, and the client asks for the port only afterwards.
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
        // The data connection has its own scope, so it is closed before the control connection
        // goes on to the 226 reply. ReadAll comes back once the server has ended the data.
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
    // The script ran to its end, so the recorded client lines are exactly those the Expect steps
    // named, with no "!!" line among them.
    EXPECT_EQ(server.Transcript(), server.Expected());
    EXPECT_EQ(server.Errors(), "");
  }
  // Counted after the inner scope, when the server and both connections are destroyed; a count
  // taken inside it would include their descriptors.
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

// Here the server listens for the data, and the last step is bound to fail: DataConnect needs an
// address from a PORT or EPRT line, and this client sent just PASV. Row counts as steps 1 and 2,
// PassiveListen is 3, Expect 4, DataAccept 5 and Send 6, which makes the failing step number 7.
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
    // The reply to PASV comes from the PassiveListen step. It is parsed rather than collected in
    // received, because its port differs from run to run.
    ParsePassive(control.ReadReply(), address, port);
    control.Write("RETR x");
    {
      RawConnection connection(address, port);
      received.push_back(connection.ReadAll());
    }
    received.push_back(control.ReadReply());
    // The failed step ends the script; what the client sends after it is still recorded.
    control.Write("QUIT");
    // Sent without a line end, so the transcript has to report it as unterminated instead of
    // passing it off as a command.
    control.WriteRaw("tail");
  }

  EXPECT_EQ(address, server.Address());
  EXPECT_EQ(received, (std::vector<std::string>{"220 ready", "abc", "226 done"}));
  EXPECT_EQ(server.Transcript(),
            (std::vector<std::string>{"PASV", "RETR x",
                                      "!! step 7 (DataConnect): no PORT or EPRT line received",
                                      "QUIT", "!! unterminated: tail"}));
  // Errors holds the failed step alone; the lines recorded after it and the note on the
  // unterminated tail belong to the transcript.
  EXPECT_EQ(server.Errors(), "!! step 7 (DataConnect): no PORT or EPRT line received");
}

// On ::1 the client announces its port with EPRT and asks for a passive one with EPSV: the server
// connects to the address as the EPRT line gives it, from its own ::1, and answers EPSV with a 229
// whose port it listens on. An EPRT line that does not read (port 0) fails the step.
TEST(ScriptedFtpServer, OnIPv6ConnectsToTheEprtAddressAndAnswersEpsvWith229) {
  const int descriptors = OpenDescriptorCount();
  {
    const TSocket listener = ListenOnClientAddress("::1");
    // Not the canonical text: the server connects to what the client sent.
    const std::string eprtLine = "EPRT |2|0:0::1|" + std::to_string(BoundPort(listener)) + "|";
    ScriptedFtpServer server("::1", 0);
    server.Row("220 ready\r\n", eprtLine)
        .Row("200 ok\r\n", "RETR a")
        .Send("150 here\r\n")
        .DataConnect("active")
        .Row("226 done\r\n", "EPSV")
        .PassiveListen()
        .Expect("RETR b")
        .DataAccept("passive")
        .Row("226 done\r\n", "EPRT |2|::1|0|")
        .DataConnect("never sent");
    server.Start();
    EXPECT_EQ(server.Address(), "::1");

    std::vector<std::string> received;
    std::string from;
    {
      RawConnection control(server.Address(), server.Port());
      received.push_back(control.ReadReply());
      control.Write(eprtLine);
      received.push_back(control.ReadReply());
      control.Write("RETR a");
      received.push_back(control.ReadReply());
      {
        // Polling first bounds the wait: if the server does not connect, the test fails here
        // instead of hanging in the accept below.
        socketapi::TPollEntry entry{listener, socketapi::kPollIn, 0};
        ASSERT_EQ(socketapi::Poll(&entry, 1, kWaitMs), 1);
        socketapi::TAddress peer;
        // Accepted by hand because the test needs the peer's address, to show that the server
        // connected from its own ::1.
        RawConnection connection(socketapi::Accept(listener, &peer));
        from = socketapi::FormatAddress(peer);
        received.push_back(connection.ReadAll());
      }
      socketapi::Close(listener);
      received.push_back(control.ReadReply());
      control.Write("EPSV");
      const std::string reply = control.ReadReply();
      int port = 0;
      ParseExtendedPassive(reply, port);
      // The port is not known beforehand, so the expected line is rebuilt from the parsed one and
      // the rest of the text is compared exactly. ReadReply drops the line end, which is put back
      // here.
      EXPECT_EQ(reply + "\r\n", ExtendedPassiveLine(port));
      control.Write("RETR b");
      {
        RawConnection connection(server.Address(), port);
        received.push_back(connection.ReadAll());
      }
      received.push_back(control.ReadReply());
      control.Write("EPRT |2|::1|0|");
    }

    EXPECT_EQ(from, "::1");
    EXPECT_EQ(received, (std::vector<std::string>{"220 ready", "200 ok", "150 here", "active",
                                                  "226 done", "passive", "226 done"}));
    // The EPRT line with port 0 is itself among the expected lines, since Expect compares text and
    // is satisfied by it. The failure comes one step later, in DataConnect, which is step 14 with
    // each Row counted twice.
    std::vector<std::string> expected = server.Expected();
    expected.push_back("!! step 14 (DataConnect): cannot read the address of \"EPRT |2|::1|0|\"");
    EXPECT_EQ(server.Transcript(), expected);
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

// A connection on the passive listener fails ExpectNoDataConnection, which a client that made
// none passes.
TEST(ScriptedFtpServer, ExpectNoDataConnectionFailsOnlyWhenAConnectionWaits) {
  for (const bool connects : {false, true}) {
    SCOPED_TRACE(connects ? "connects" : "does not connect");
    ScriptedFtpServer server("::1", 0);
    server.Row("220 ready\r\n", "EPSV").PassiveListen().Expect("NOOP").ExpectNoDataConnection();
    server.Start();
    std::string from;
    {
      RawConnection control(server.Address(), server.Port());
      control.ReadReply();
      control.Write("EPSV");
      int port = 0;
      ParseExtendedPassive(control.ReadReply(), port);
      TestSocket data = TestSocket::For("::1");
      if (connects) {
        // The connect has succeeded before NOOP is written, so the connection is already waiting
        // when the server reaches step 5. Sending NOOP first would make the outcome a matter of
        // timing.
        ASSERT_EQ(data.Connect("::1", port, kWaitMs), 0);
        // The local port is known only once the socket is connected. In the round without a
        // connection, from stays empty and the failure text goes unused.
        from = "[::1]:" + std::to_string(data.LocalPort());
      }
      control.Write("NOOP");
    }
    const std::string failure =
        "!! step 5 (ExpectNoDataConnection): a data connection came from " + from;
    EXPECT_EQ(server.Errors(), connects ? failure : "");
  }
}

// Waits for each cut to show.
VARNEL_TEST_LABELS("ScriptedFtpServer.CutAfterAStepEndsTheScriptAndTheConnectionsAsAsked", "slow");

// Each case cuts after step 5, DataAccept, so the 226 reply of step 6 must not arrive. Cutting the
// control connection ends the data connection in the same manner, while cutting the data
// connection leaves the control connection open.
TEST(ScriptedFtpServer, CutAfterAStepEndsTheScriptAndTheConnectionsAsAsked) {
  struct Case {
    CutKind kind;
    // How the data connection and the control connection end for the client.
    std::string dataEnd;
    // Empty when the control connection stays open.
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
    // KeepOpen leaves the data connection standing after "abc", so that its end is the work of the
    // cut and not of the DataAccept step.
    server.Row("220 ready\r\n", "PASV")
        .PassiveListen()
        .Expect("RETR x")
        .DataAccept("abc", DataOptions().KeepOpen())
        .Send("226 never sent\r\n");
    // Guards the step number used below: the Row makes two steps and the four other calls one
    // each, so 5 is DataAccept. A script changed without adjusting the cut fails here.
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
      // Nothing may follow the passive reply, which shows that the last Send was not played.
      EXPECT_EQ(control.ReadAll(), "");
      const std::string controlEnds =
          c.controlEnd == "reset" ? ResetOutcomes("reset", "closed") : c.controlEnd;
      EXPECT_TRUE(IsOneOf(control.End(), controlEnds))
          << control.End() << " is not " << controlEnds;
    }
    // After a data cut the control connection is still open, so the client ends it before the
    // transcript is compared.
    control.Close();
    std::vector<std::string> expected = {"PASV", "RETR x"};
    if (c.controlEnd.empty()) expected.push_back("QUIT");
    EXPECT_EQ(server.Transcript(), expected);
    // A cut that was asked for is no error of the script.
    EXPECT_EQ(server.Errors(), "");
  }
}

// The edges of the step number: 0 cuts before anything is sent, the number of the last step is
// still valid, and one beyond it is refused.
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
    // No data connection was ever made, so there is nothing to reset. The reply of step 1 still
    // goes out, and the error is reported under that step.
    server.Send("220 ready\r\n").CutAfter(1, CutKind::DataReset).Start();
    RawConnection control(server.Address(), server.Port());
    EXPECT_EQ(control.ReadReply(), "220 ready");
    control.Close();
    EXPECT_EQ(server.Errors(), "!! step 1 (Send): cut: no data connection is open");
  }
  ScriptedFtpServer past(RandomLoopbackAddress(), 0);
  past.Send("220 ready\r\n").CutAfter(2, CutKind::ControlClose);
  // CutAfter accepts the number 2 for this script of one step; it is Start that checks it and
  // throws.
  EXPECT_THROW(past.Start(), std::logic_error);
}

TEST(ScriptedFtpServer, FloodSendsThePieceOverAndEndsQuietlyWhenTheClientGoes) {
  {
    ScriptedFtpServer server(RandomLoopbackAddress(), 0);
    // The 5 counts bytes, not repetitions: "ab" is sent over and over and cut off in its third
    // copy, giving "ababa". The Send after it supplies the line end that ReadLine needs.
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
  // The server's broken-off sending must not be reported, since a client leaving during a flood is
  // the expected end.
  EXPECT_EQ(server.Errors(), "");
}

}  // namespace
}  // namespace varnel::test
