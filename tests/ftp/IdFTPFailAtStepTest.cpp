// Fail at step N: for a login, a retrieve in each mode and a listing, and a retrieve in each mode
// on IPv6 (EPRT and EPSV on ::1), the scripted server cuts the control or the data connection
// right after each step of the exchange in turn, with an orderly close or a reset. Every cut ends
// the client's operation with its outcome within the client's bounds, and leaves no data
// connection and no descriptor behind.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/ExceptionCheck.h"
#include "support/LeakCheckedTest.h"
#include "support/LoopbackAddress.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestBytes.h"
#include "support/TestLabels.h"
#include "support/TestSystem.h"
#include "varnel/ftp/IdFTP.h"
#include "varnel/runtime/MemoryStream.h"
#include "varnel/runtime/StringList.h"

namespace varnel {
namespace {

using test::CutKind;
using test::DataOptions;
using test::Raised;
using test::ScriptedFtpServer;

// The client's bound on every reply, on the wait for the data connection and on data silence: a
// cut that leaves the client waiting ends after this.
constexpr int32_t kBoundMs = 1000;

// The outcomes a row names: the class of what the operation raised, or "nothing".
const std::string kOk = "nothing";
const std::string kClosed = "EIdConnClosedGracefully";
const std::string kSocketError = "EIdSocketError";
const std::string kTimedOut = "EIdReadTimeout";
// A reset after a reply that the client answers with a command: a reset that the client's receive
// meets raises; one that its send meets closes the connection quietly, as the peer's orderly close
// does, and the read of the reply then finds it closed. Which comes first is the timing's choice.
const std::string kResetBeforeSend = kSocketError + "|" + kClosed;
// No data connection is open after the step: a data cut has nothing to cut.
const std::string kNoData;

// The class part of what Raised describes.
std::string ClassOf(const std::string& raised) {
  return raised.substr(0, raised.find_first_of("(:"));
}

// What a cut right after one step makes of the operation, for each kind of cut: a class, or
// classes separated by "|" where the timing decides between them.
struct Row {
  // What the step does, for the trace; the first row is the accept, before any step.
  std::string step;
  std::string controlClose;
  std::string controlReset;
  std::string dataClose = kNoData;
  std::string dataReset = kNoData;

  // What a cut of `kind` may end in on this system. Where a receive cannot tell a reset from an
  // orderly close (test::ReceiveReportsAReset), a reset may also end as the close does.
  std::string For(CutKind kind) const {
    switch (kind) {
      case CutKind::ControlClose:
        return controlClose;
      case CutKind::ControlReset:
        return test::ResetOutcomes(controlReset, controlClose);
      case CutKind::DataClose:
        return dataClose;
      case CutKind::DataReset:
        return dataReset.empty() ? kNoData : test::ResetOutcomes(dataReset, dataClose);
    }
    return controlClose;
  }
};

// The bytes of every file; more than one receive takes.
const std::string kFile(70000, 'f');
const std::string kListing = "a\r\nb\r\n";

// A data connection that stays open after its bytes, so that a cut can meet it.
DataOptions Kept() { return DataOptions().KeepOpen(); }

// One operation the loop cuts: the whole script (the greeting first), what the client does, what
// it must hold afterwards, and one row per place to cut (the accept, then every step).
struct Operation {
  const char* name;
  // The server's address, such as "::1"; empty: a loopback address of its own on IPv4.
  std::string address;
  std::function<void(ScriptedFtpServer&)> script;
  bool passive;
  // Connects and runs the operation.
  std::function<void(TIdFTP&)> run;
  // Checks what the operation left, given whether it succeeded.
  std::function<void(TIdFTP&, bool)> check;
  std::vector<Row> rows;
};

// Rows of an active-mode transfer after the greeting: PORT (or EPRT, `announce`), the command,
// 150, the data, its close, 226, and the client's "Quit".
std::vector<Row> ActiveRows(const std::string& announce = "PORT") {
  return {
      {"accept", kClosed, kSocketError},
      {"220 sent", kClosed, kResetBeforeSend},
      {announce + " read", kClosed, kSocketError},
      {"200 sent", kClosed, kResetBeforeSend},
      {"command read", kClosed, kSocketError},
      // The client waits for the data connection, watching the control connection.
      {"150 sent", kClosed, kSocketError},
      // All bytes sent, the connection still open: after a data close nothing ends the wait
      // for the completion reply but the client's bound.
      {"data sent", kClosed, kSocketError, kTimedOut, kSocketError},
      {"data closed", kClosed, kSocketError},
      {"226 sent", kOk, kOk},
      {"Quit read", kOk, kOk},
  };
}

// Rows of a passive-mode transfer after the greeting: PASV (or EPSV, `request`), its reply, the
// command, 150, the data, its close, 226, and the client's "Quit".
std::vector<Row> PassiveRows(const std::string& request) {
  const std::string reply = request == "PASV" ? "227" : "229";
  return {
      {"accept", kClosed, kSocketError},
      {"220 sent", kClosed, kResetBeforeSend},
      {request + " read", kClosed, kSocketError},
      // The listener stays: the client connects, sends the command and reads the end.
      {reply + " sent", kClosed, kResetBeforeSend},
      {"command read", kClosed, kSocketError},
      // The client's data connection waits in the listener's queue, never accepted: only
      // the client's bound on data silence ends its wait after an orderly close. A reset
      // ends the script, and the listener's close resets the queued connection.
      {"150 sent", kTimedOut, kSocketError},
      {"data sent", kClosed, kSocketError, kTimedOut, kSocketError},
      {"data closed", kClosed, kSocketError},
      {"226 sent", kOk, kOk},
      {"Quit read", kOk, kOk},
  };
}

void ScriptPassive(ScriptedFtpServer& s, const std::string& request, const std::string& bytes) {
  s.Send("220 ready\r\n")
      .Expect(request)
      .PassiveListen()
      .Expect("retr f")
      .Send("150 Opening data connection.\r\n")
      .DataAccept(bytes, Kept())
      .DataClose()
      .Send("226 Done.\r\n")
      .Expect("Quit");
}

void ScriptActive(ScriptedFtpServer& s, const std::string& bytes) {
  s.Send("220 ready\r\n")
      .Expect()
      .Send("200 PORT command successful.\r\n")
      .Expect()
      .Send("150 Opening data connection.\r\n")
      .DataConnect(bytes, Kept())
      .DataClose()
      .Send("226 Done.\r\n")
      .Expect("Quit");
}

using IdFTPFailAtStep = test::LeakCheckedTest;

// A run for every step, each failing at its own.
VARNEL_TEST_LABELS("IdFTPFailAtStep.*", "slow");

TEST_F(IdFTPFailAtStep, EveryCutEndsTheOperationCleanly) {
  TMemoryStream received;
  TStringList lines;
  const auto retrieve = [&](TIdFTP& ftp) {
    received.SetSize(0);
    ftp.ConnectAndLogin(false);
    ftp.Retrieve("f", received);
  };
  // A failed retrieve may leave part of the file in the stream, but nothing else.
  const auto checkRetrieved = [&](TIdFTP&, bool succeeded) {
    const std::string bytes = test::StreamBytes(received);
    EXPECT_EQ(bytes, succeeded ? kFile : kFile.substr(0, bytes.size()));
  };
  const Operation operations[] = {
      {"login",
       "",
       [](ScriptedFtpServer& s) {
         s.Row("220 ready\r\n", "user anonymous")
             .Row("331 Password please.\r\n", "pass secret")
             .Row("230 Logged in.\r\n", "type I")
             .Row("200 Binary.\r\n", "syst")
             .Send("215 UNIX Type: L8\r\n")
             .Expect("Quit");
       },
       false,
       [](TIdFTP& ftp) { ftp.ConnectAndLogin(true); },
       [](TIdFTP& ftp, bool succeeded) {
         // A failed login closes the connection itself.
         EXPECT_EQ(ftp.SocketHandle().HandleAllocated(), succeeded);
         EXPECT_EQ(ftp.SystemDescription(), succeeded ? " UNIX Type: L8" : "");
       },
       {
           {"accept", kClosed, kSocketError},
           {"220 sent", kClosed, kResetBeforeSend},
           {"user read", kClosed, kSocketError},
           {"331 sent", kClosed, kResetBeforeSend},
           {"pass read", kClosed, kSocketError},
           {"230 sent", kClosed, kResetBeforeSend},
           {"type read", kClosed, kSocketError},
           {"200 sent", kClosed, kResetBeforeSend},
           {"syst read", kClosed, kSocketError},
           {"215 sent", kOk, kOk},
           {"Quit read", kOk, kOk},
       }},
      {"active retrieve", "", [](ScriptedFtpServer& s) { ScriptActive(s, kFile); }, false, retrieve,
       [&](TIdFTP& ftp, bool succeeded) { checkRetrieved(ftp, succeeded); }, ActiveRows()},
      {"passive retrieve", "", [](ScriptedFtpServer& s) { ScriptPassive(s, "PASV", kFile); }, true,
       retrieve, [&](TIdFTP& ftp, bool succeeded) { checkRetrieved(ftp, succeeded); },
       PassiveRows("PASV")},
      {"listing", "", [](ScriptedFtpServer& s) { ScriptActive(s, kListing); }, false,
       [&](TIdFTP& ftp) {
         lines.Clear();
         lines.Add("old");
         ftp.ConnectAndLogin(false);
         ftp.ListDirectory(lines, "", true);
       },
       [&](TIdFTP&, bool succeeded) {
         // A failed listing leaves the list untouched.
         const std::vector<std::string> expected =
             succeeded ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"old"};
         EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), expected);
       },
       ActiveRows()},
      {"active retrieve on IPv6", test::kIPv6Loopback,
       [](ScriptedFtpServer& s) { ScriptActive(s, kFile); }, false, retrieve,
       [&](TIdFTP& ftp, bool succeeded) { checkRetrieved(ftp, succeeded); }, ActiveRows("EPRT")},
      {"passive retrieve on IPv6", test::kIPv6Loopback,
       [](ScriptedFtpServer& s) { ScriptPassive(s, "EPSV", kFile); }, true, retrieve,
       [&](TIdFTP& ftp, bool succeeded) { checkRetrieved(ftp, succeeded); }, PassiveRows("EPSV")},
  };
  // The server outlasts the client's bound, so that only the client's bound ends a wait that only
  // the server could end.
  test::ScriptBounds bounds;
  bounds.drainMs = 3 * kBoundMs;
  for (const Operation& operation : operations) {
    for (const CutKind kind :
         {CutKind::ControlClose, CutKind::ControlReset, CutKind::DataClose, CutKind::DataReset}) {
      for (size_t step = 0; step < operation.rows.size(); ++step) {
        const Row& row = operation.rows[step];
        const std::string outcome = row.For(kind);
        if (outcome.empty()) continue;
        SCOPED_TRACE(std::string(operation.name) + ", " + test::NameOf(kind) + " after step " +
                     std::to_string(step) + " (" + row.step + ")");
        const int descriptorsBefore = test::OpenDescriptorCount();
        {
          std::unique_ptr<ScriptedFtpServer> owned =
              operation.address.empty()
                  ? std::make_unique<ScriptedFtpServer>(test::ClaimLoopbackListener())
                  : std::make_unique<ScriptedFtpServer>(operation.address, 0);
          ScriptedFtpServer& server = *owned;
          server.SetBounds(bounds);
          operation.script(server);
          ASSERT_EQ(server.StepCount() + 1, operation.rows.size()) << "one row per step";
          server.CutAfter(step, kind).Start();
          TIdFTP ftp;
          ftp.SetHost(server.Address());
          ftp.SetPort(server.Port());
          ftp.SetReplyTimeout(kBoundMs);
          ftp.SetTransferTimeout(kBoundMs);
          ftp.SetDataTimeout(kBoundMs);
          ftp.SetPassive(operation.passive);
          ftp.SetUser("anonymous");
          ftp.SetPassword("secret");

          const std::string raised = ClassOf(Raised([&] { operation.run(ftp); }));
          EXPECT_TRUE(test::IsOneOf(raised, outcome)) << raised << " is not " << outcome;
          EXPECT_EQ(ftp.DataConnection(), nullptr);
          operation.check(ftp, raised == kOk);
          // Whether a logout after a reset reaches the server is not this test's concern; it
          // lets the server end its script.
          Raised([&] { ftp.LogOut(); });
          EXPECT_EQ(server.Errors(), "");
        }
        EXPECT_LE(test::OpenDescriptorCount(), descriptorsBefore) << "a descriptor leaked";
      }
    }
  }
}

}  // namespace
}  // namespace varnel
