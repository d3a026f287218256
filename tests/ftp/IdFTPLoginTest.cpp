/*
 * Runs TIdFTP's control connection against a scripted server on the loopback address: the login
 * sequence, the reply timeout, logging out, the transfer type, changing directory and the refusal
 * of arguments holding line breaks. A test first writes the server's script and starts it, then
 * points the client at it, runs the calls and compares what they raised with an exact text. Most
 * tests end by comparing the server's transcript with the exact commands expected, so a command
 * too many fails them as surely as one missing. Login scripts are built from rows of command and
 * reply, which the table test reuses to work out the transcript it expects.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/ExceptionCheck.h"
#include "support/LeakCheckedTest.h"
#include "support/LoopbackAddress.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestLabels.h"
#include "varnel/ftp/IdFTP.h"
#include "varnel/ftp/IdFTPException.h"

namespace varnel {
namespace {

using namespace std::string_literals;
using test::Raised;
using test::ScriptedFtpServer;
using TLines = std::vector<std::string>;

// Bound on every reply the client waits for, so that a client that waits wrongly fails the test
// instead of hanging it.
constexpr int32_t kReplyBoundMs = 10000;

// Points the client at the server, with every wait for a reply bounded.
void Aim(TIdFTP& ftp, const ScriptedFtpServer& server) {
  ftp.SetHost(server.Address());
  ftp.SetPort(server.Port());
  // Overwrites any earlier bound, so a test that wants a shorter one sets it after calling Aim.
  ftp.SetReplyTimeout(kReplyBoundMs);
}

// Every test leaves the process with the descriptors it found.
using IdFTPLogin = test::LeakCheckedTest;
using IdFTPTransferType = test::LeakCheckedTest;
using IdFTPCommands = test::LeakCheckedTest;

// The commands a server expects, each with the reply it sends to it, in order.
using Exchange = std::vector<std::pair<std::string, std::string>>;

// The opening of an anonymous login that needs no password: "user anonymous" answered 230 and
// "type I" answered 200, then the rows of `rest`.
Exchange Anonymous(const Exchange& rest) {
  // Only exchanges that get past "type I" can start from these rows; a case refused at "user" or
  // "type" writes its rows out in full.
  Exchange rows = {{"user anonymous", "230 Logged in.\r\n"}, {"type I", "200 Binary.\r\n"}};
  rows.insert(rows.end(), rest.begin(), rest.end());
  return rows;
}

// Adds the greeting and each row of `exchange` (the command expected, then its reply) to the
// server's script.
ScriptedFtpServer& Script(ScriptedFtpServer& server, const std::string& greeting,
                          const Exchange& exchange) {
  // The server speaks first: the greeting answers no command, so it stands outside the rows.
  server.Send(greeting);
  for (const auto& [command, reply] : exchange) server.Expect(command).Send(reply);
  // The script is left open and not started, so the caller can still chain ExpectClose and Start.
  return server;
}

// A whole anonymous login, "syst" answered as a UNIX system.
const Exchange kAnonymousLogin = Anonymous({{"syst", "215 UNIX Type: L8\r\n"}});

// The whole text Raised gives, class name and message, since the tests compare it for equality.
const std::string kNotSent =
    "EIdIllegalCommandArgument: Command argument contains CR, LF or NUL; "
    "the command was not sent.";

// Waits out its bound.
VARNEL_TEST_LABELS("IdFTPLogin.ReplyTimeoutBoundsTheWholeReply", "slow");

// Each case gets a fresh server and client, so no description or connection carries over from one
// to the next. A failing case's rows stop at the reply that ends the login; a client that went on
// regardless would add a command to the transcript and fail the comparison.
TEST_F(IdFTPLogin, SequencesAndTheirOutcomes) {
  struct Case {
    const char* name;
    std::string user;
    std::string greeting;
    // The commands the server expects, each with the reply it sends to it.
    Exchange exchange;
    // What Raised returns: "nothing", or the class with the reply code in parentheses and then the
    // reply's text.
    std::string outcome;
    // What SystemDescription holds afterwards. It is the last reply line without its three-digit
    // code, so "215 UNIX Type: L8" gives " UNIX Type: L8" with the blank kept, and a bare "215"
    // gives an empty text. A 500 gives "Unknown" instead, and a failed login on a new client
    // leaves it empty.
    std::string description;
  };
  const std::string ok = "nothing";
  const Case cases[] = {
      {"230 to user: no password", "anonymous", "220 ready\r\n", kAnonymousLogin, ok,
       " UNIX Type: L8"},
      {"331 then 231",
       "someone",
       "220 ready\r\n",
       {{"user someone", "331 Password please.\r\n"},
        {"pass secret", "231 Logged in.\r\n"},
        {"type I", "200 Binary.\r\n"},
        {"syst", "215 UNIX Type: L8\r\n"}},
       ok,
       " UNIX Type: L8"},
      {"empty user name",
       "",
       "220 ready\r\n",
       {{"user ", "230 Logged in.\r\n"},
        {"type I", "200 Binary.\r\n"},
        {"syst", "215 UNIX Type: L8\r\n"}},
       ok,
       " UNIX Type: L8"},
      {"syst 500: Unknown", "anonymous", "220 ready\r\n",
       Anonymous({{"syst", "500 Unknown command.\r\n"}}), ok, "Unknown"},
      {"syst 510: text from the fourth character", "anonymous", "220 ready\r\n",
       Anonymous({{"syst", "510-Ignored\r\n510 Odd system\r\n"}}), ok, " Odd system"},
      {"syst 200: text from the fourth character", "anonymous", "220 ready\r\n",
       Anonymous({{"syst", "200 OS/2\r\n"}}), ok, " OS/2"},
      {"multi-line syst: the last line only", "anonymous", "220 ready\r\n",
       Anonymous({{"syst", "215-First line\r\n second line\r\n215 UNIX Type: L8\r\n"}}), ok,
       " UNIX Type: L8"},
      {"a bare 215", "anonymous", "220 ready\r\n", Anonymous({{"syst", "215\r\n"}}), ok, ""},
      {"greeting 120",
       "anonymous",
       "120 Ready in a while.\r\n",
       {},
       "EIdProtocolReplyError(120): 120 Ready in a while.",
       ""},
      {"user 530",
       "anonymous",
       "220 ready\r\n",
       {{"user anonymous", "530 Not here.\r\n"}},
       "EIdProtocolReplyError(530): 530 Not here.",
       ""},
      {"pass 202",
       "someone",
       "220 ready\r\n",
       {{"user someone", "331 Password please.\r\n"}, {"pass secret", "202 Not needed.\r\n"}},
       "EIdProtocolReplyError(202): 202 Not needed.",
       ""},
      {"type 504",
       "anonymous",
       "220 ready\r\n",
       {{"user anonymous", "230 Logged in.\r\n"}, {"type I", "504 Not that type.\r\n"}},
       "EIdProtocolReplyError(504): 504 Not that type.",
       ""},
      {"syst 502", "anonymous", "220 ready\r\n", Anonymous({{"syst", "502 Not implemented.\r\n"}}),
       "EIdProtocolReplyError(502): 502 Not implemented.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer server(test::ClaimLoopbackListener());
    Script(server, c.greeting, c.exchange).ExpectClose().Start();
    TLines expected;
    for (const auto& row : c.exchange) expected.push_back(row.first);
    const bool succeeds = c.outcome == ok;
    // Only a successful login leaves a connection for LogOut to write "Quit" on. After "user 530"
    // the client has already disconnected, so the transcript is just "user anonymous".
    if (succeeds) expected.push_back("Quit");

    TIdFTP ftp;
    Aim(ftp, server);
    ftp.SetUser(c.user);
    // Set in every case but sent only where the server answers "user" with 331; the cases answered
    // 230 show that it is then left out.
    ftp.SetPassword("secret");
    EXPECT_EQ(Raised([&] { ftp.ConnectAndLogin(true); }), c.outcome);
    EXPECT_EQ(ftp.IsConnected(), succeeds);
    EXPECT_EQ(ftp.SystemDescription(), c.description);
    // Called after failed logins too, where it must neither raise nor write anything.
    ftp.LogOut();
    EXPECT_EQ(server.Transcript(), expected);
  }
}

// One client goes through two sessions. The second skips the login, so no "syst" is sent and the
// description learned in the first session is still there.
TEST_F(IdFTPLogin, WithoutAutoLoginOnlyTheGreetingIsReadAndTheDescriptionStays) {
  TIdFTP ftp;
  {
    ScriptedFtpServer first(test::ClaimLoopbackListener());
    Script(first, "220 ready\r\n", kAnonymousLogin).ExpectClose().Start();
    Aim(ftp, first);
    ftp.SetUser("anonymous");
    ftp.ConnectAndLogin(true);
    ftp.LogOut();
    EXPECT_EQ(first.Transcript(), (TLines{"user anonymous", "type I", "syst", "Quit"}));
  }
  ScriptedFtpServer second(test::ClaimLoopbackListener());
  second.Send("220 ready\r\n").ExpectClose().Start();
  // The second server has its own address and port, so the client must be aimed again before it
  // reconnects.
  Aim(ftp, second);
  ftp.ConnectAndLogin(false);
  EXPECT_TRUE(ftp.IsConnected());
  EXPECT_EQ(ftp.SystemDescription(), " UNIX Type: L8");
  ftp.LogOut();
  // The user name is still set from the first session, yet without the automatic login none of
  // "user", "type" or "syst" is sent.
  EXPECT_EQ(second.Transcript(), TLines{"Quit"});
}

TEST_F(IdFTPLogin, SecondConnectAndLoginFailsAndDisconnects) {
  ScriptedFtpServer server(test::ClaimLoopbackListener());
  Script(server, "220 ready\r\n", kAnonymousLogin).ExpectClose().Start();
  TIdFTP ftp;
  Aim(ftp, server);
  ftp.SetUser("anonymous");
  ftp.ConnectAndLogin(true);

  // The refused call also ends the session that was already working, so a caller cannot go on
  // using the old connection after catching this.
  EXPECT_EQ(Raised([&] { ftp.ConnectAndLogin(true); }), "EIdAlreadyConnected: Already connected.");
  EXPECT_FALSE(ftp.IsConnected());
  EXPECT_FALSE(ftp.SocketHandle().HandleAllocated());
  // No "Quit" here: the connection was dropped without the farewell that LogOut sends.
  EXPECT_EQ(server.Transcript(), (TLines{"user anonymous", "type I", "syst"}));
}

// Each line, blank or not, comes well within ReplyTimeout; the whole reply does not. The bound is
// on the reply as a whole, counted from when the wait starts, so no server can stretch one wait
// without end by dribbling lines.
TEST_F(IdFTPLogin, ReplyTimeoutBoundsTheWholeReply) {
  constexpr int32_t kBoundMs = 1000;
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"a multi-line greeting", "220-Still starting\r\n"},
      {"blank lines before the greeting", "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One line every 300 ms for 2.4 s, then the closing line.
    std::string lines;
    // The pauses add up to 2.4 s against a bound of 1 s. A bound restarted by each line would
    // never run out, as 300 ms is below 1000, and the client would reach the 220 line and succeed.
    for (int i = 0; i < 8; ++i) lines += c.line;
    ScriptedFtpServer server(test::ClaimLoopbackListener());
    // The piece size is the length of one line, 20 bytes for the greeting and 2 for the blank
    // line, so each piece carries exactly one whole line.
    server.Send(lines, test::Pieces(c.line.size(), 300000)).Send("220 ready\r\n").Start();
    TIdFTP ftp;
    Aim(ftp, server);
    // Must follow Aim, which sets the bound to 10 s, longer than the whole script takes.
    ftp.SetReplyTimeout(kBoundMs);

    EXPECT_EQ(Raised([&] { ftp.ConnectAndLogin(false); }), "EIdReadTimeout: Read timed out.");
    EXPECT_FALSE(ftp.IsConnected());
  }
}

TEST_F(IdFTPLogin, LogOutWritesQuitOnlyWhileConnected) {
  // A client that has never connected: logging out is harmless and does not connect.
  TIdFTP never;
  EXPECT_EQ(Raised([&] { never.LogOut(); }), "nothing");
  EXPECT_FALSE(never.IsConnected());

  ScriptedFtpServer server(test::ClaimLoopbackListener());
  server.Send("220 ready\r\n").ExpectClose().Start();
  TIdFTP ftp;
  Aim(ftp, server);
  ftp.ConnectAndLogin(false);
  ftp.LogOut();
  EXPECT_FALSE(ftp.IsConnected());
  EXPECT_EQ(Raised([&] { ftp.LogOut(); }), "nothing");
  // A single "Quit", though LogOut ran twice: the second call found no connection and wrote
  // nothing.
  EXPECT_EQ(server.Transcript(), TLines{"Quit"});
}

TEST_F(IdFTPTransferType, OnlyAChangeIsAnnouncedAndARefusedOneIsKept) {
  ScriptedFtpServer server(test::ClaimLoopbackListener());
  Script(server, "220 ready\r\n",
         Anonymous({{"syst", "215 UNIX Type: L8\r\n"},
                    {"type A", "200 ASCII.\r\n"},
                    {"type I", "504 Not now.\r\n"}}))
      .ExpectClose()
      .Start();
  TIdFTP ftp;
  Aim(ftp, server);
  ftp.SetUser("anonymous");
  ftp.ConnectAndLogin(true);

  // The login has already announced binary with "type I", so this sends nothing. Of the two ASCII
  // calls that follow, only the first sends "type A".
  ftp.SetTransferType(TIdFTPTransferType::ftBinary);
  ftp.SetTransferType(TIdFTPTransferType::ftASCII);
  ftp.SetTransferType(TIdFTPTransferType::ftASCII);
  EXPECT_EQ(ftp.TransferType(), TIdFTPTransferType::ftASCII);
  EXPECT_EQ(Raised([&] { ftp.SetTransferType(TIdFTPTransferType::ftBinary); }),
            "EIdProtocolReplyError(504): 504 Not now.");
  // The new value stays although the server refused it and the call raised, so after a refusal the
  // property tells what was asked for, not what the server accepted.
  EXPECT_EQ(ftp.TransferType(), TIdFTPTransferType::ftBinary);
  EXPECT_TRUE(ftp.IsConnected());
  ftp.LogOut();
  EXPECT_EQ(server.Transcript(),
            (TLines{"user anonymous", "type I", "syst", "type A", "type I", "Quit"}));
}

TEST_F(IdFTPTransferType, SetWhileDisconnectedIsAnnouncedByTheNextLogin) {
  TIdFTP ftp;
  // With no connection there is nothing to send, so the value is only stored.
  EXPECT_EQ(Raised([&] { ftp.SetTransferType(TIdFTPTransferType::ftASCII); }), "nothing");
  EXPECT_EQ(ftp.TransferType(), TIdFTPTransferType::ftASCII);

  ScriptedFtpServer server(test::ClaimLoopbackListener());
  // Row takes a reply and then the next command expected, the reverse of an Exchange pair: the
  // answer to "user anonymous" opens the following row.
  server.Row("220 ready\r\n", "user anonymous")
      .Row("230 Logged in.\r\n", "type A")
      .Row("200 ASCII.\r\n", "syst")
      .Send("215 UNIX Type: L8\r\n")
      .ExpectClose()
      .Start();
  Aim(ftp, server);
  ftp.SetUser("anonymous");
  ftp.ConnectAndLogin(true);
  ftp.LogOut();
  EXPECT_EQ(server.Transcript(), (TLines{"user anonymous", "type A", "syst", "Quit"}));
}

TEST_F(IdFTPCommands, ChangeDirectorySendsTheTextUnchangedAndARefusalKeepsTheConnection) {
  ScriptedFtpServer server(test::ClaimLoopbackListener());
  // The argument " /pub dir/ " follows "CWD " as it stands, which gives two blanks after the
  // command and one at the end; trimming or quoting would change this line.
  server.Row("220 ready\r\n", "CWD  /pub dir/ ")
      .Row("250 Done.\r\n", "CWD missing")
      .Send("550 No such folder.\r\n")
      .ExpectClose()
      .Start();
  TIdFTP ftp;
  Aim(ftp, server);
  ftp.ConnectAndLogin(false);

  ftp.ChangeDirectory(" /pub dir/ ");
  EXPECT_EQ(Raised([&] { ftp.ChangeDirectory("missing"); }),
            "EIdProtocolReplyError(550): 550 No such folder.");
  // Unlike a refusal during login, a refused command leaves the session usable.
  EXPECT_TRUE(ftp.IsConnected());
  ftp.LogOut();
  EXPECT_EQ(server.Transcript(), (TLines{"CWD  /pub dir/ ", "CWD missing", "Quit"}));
}

TEST_F(IdFTPCommands, LineBreakOrNulInAnArgumentIsRefusedBeforeAnythingIsSent) {
  enum class Field { User, Password, Directory };
  struct Case {
    const char* name;
    Field field;
    // What reaches the server before the refusal, and whether the connection stays.
    TLines sent;
    bool staysConnected;
  };
  // The check is made as each command is about to be sent, not up front: a bad password is found
  // only after "user someone" has gone out. The two login failures disconnect, so no "Quit"
  // follows them, while the directory case keeps its connection and LogOut writes one.
  const Case cases[] = {
      {"user", Field::User, {}, false},
      {"password", Field::Password, {"user someone"}, false},
      {"directory", Field::Directory, {"Quit"}, true},
  };
  // The s suffix matters for the NUL: as a plain literal it would convert to an empty string and
  // test nothing.
  const std::string breaks[] = {"\r"s, "\n"s, "\0"s, "\r\n"s};
  for (const Case& c : cases) {
    for (const std::string& bad : breaks) {
      SCOPED_TRACE(std::string(c.name) + " holding " + testing::PrintToString(bad));
      // Sent as it stands with a CR LF inside, this would reach the server as two lines, the
      // second being a command of its own.
      const std::string argument = "name" + bad + "DELE precious";
      ScriptedFtpServer server(test::ClaimLoopbackListener());
      server.Send("220 ready\r\n");
      // Without the 331 the client would never get as far as sending the password.
      if (c.field == Field::Password)
        server.Expect("user someone").Send("331 Password please.\r\n");
      server.ExpectClose().Start();

      TIdFTP ftp;
      Aim(ftp, server);
      ftp.SetUser(c.field == Field::User ? argument : "someone");
      ftp.SetPassword(c.field == Field::Password ? argument : "secret");
      std::string outcome;
      if (c.field == Field::Directory) {
        // No login here, so the directory command is the first thing the client could send and the
        // transcript holds only "Quit".
        ftp.ConnectAndLogin(false);
        outcome = Raised([&] { ftp.ChangeDirectory(argument); });
      } else {
        outcome = Raised([&] { ftp.ConnectAndLogin(true); });
      }
      EXPECT_EQ(outcome, kNotSent);
      EXPECT_EQ(ftp.IsConnected(), c.staysConnected);
      ftp.LogOut();
      // Not even the part before the break, "name", may have reached the server.
      EXPECT_EQ(server.Transcript(), c.sent);
    }
  }
}

}  // namespace
}  // namespace varnel
