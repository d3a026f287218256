/*
 * Runs the FTP client over TLS against a scripted server on a loopback address and checks the
 * bytes received, the text of the exception raised and the lines the server saw. A test creates
 * the server first, since its address goes into the certificate, then queues the expected commands
 * and replies, and starts it last. The client is then pointed at the server with TLS required and
 * the shared test CA trusted, and a test's own settings follow to replace those defaults.
 * Successful transfers share one login script, while failing handshakes branch off right after the
 * reply to AUTH.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ExceptionCheck.h"
#include "support/LeakCheckedTest.h"
#include "support/LoopbackAddress.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestLabels.h"
#include "support/tls/TestPki.h"
#include "varnel/ftp/IdFTP.h"
#include "varnel/runtime/MemoryStream.h"
#include "varnel/runtime/StringList.h"
#include "varnel/tls/IdTLSIntercept.h"

namespace varnel {
namespace {

using test::Raised;
using test::ScriptedFtpServer;
using test::TestPki;
using test::TlsIdentity;
using TLines = std::vector<std::string>;

// Generous on purpose: it bounds a hung run without deciding a result. Tests that depend on a time
// limit set a shorter one after Aim.
constexpr int32_t kBoundMs = 10000;
// Versions in the two-byte form TLS itself uses, where the low byte is one more than the minor
// version: 0x0303 is TLS 1.2 and 0x0302 is TLS 1.1.
constexpr int kTls12 = 0x0303;
constexpr int kTls11 = 0x0302;

// Every test leaves the process with the descriptors it found.
using IdFTPTLS = test::LeakCheckedTest;

// Waits for the server's script to end.
VARNEL_TEST_LABELS("IdFTPTLS.ASilentHandshakeEndsWithinTheReplyBound", "slow");

const TestPki& Pki() {
  // Made on first use and kept for the whole process, so the CA that signs in ServerIdentity is
  // the same one whose file Aim hands to the client. Separate instances would make good
  // certificates fail.
  static const TestPki pki;
  return pki;
}

// A certificate the test CA signs for the server's address.
TlsIdentity ServerIdentity(const ScriptedFtpServer& server, int maxVersion = 0) {
  // The client connects by address, so the certificate has to carry an IP entry; one with only a
  // DNS name is refused, as a case further down shows.
  TlsIdentity identity = Pki().Issue("server", "IP:" + server.Address());
  // Zero sets no ceiling, and the cases that pass it expect TLS 1.3; kTls12 holds the server to
  // TLS 1.2.
  identity.maxVersion = maxVersion;
  return identity;
}

// A client aimed at the server, requiring TLS and trusting the test CA.
void Aim(TIdFTP& ftp, const ScriptedFtpServer& server) {
  ftp.SetHost(server.Address());
  ftp.SetPort(server.Port());
  ftp.SetUser("anonymous");
  // User and password must match the "user" and "pass" lines that TlsLogin expects.
  ftp.SetPassword("guest@example.com");
  ftp.SetReplyTimeout(kBoundMs);
  ftp.SetTransferTimeout(kBoundMs);
  ftp.SetDataTimeout(kBoundMs);
  ftp.SetTLSMode(TIdFTPTLSMode::Required);
  ftp.SetCAFile(Pki().CaFile());
}

// The greeting and the request for TLS, up to the handshake.
ScriptedFtpServer& Greet(ScriptedFtpServer& server) {
  // The script stops at the last reply sent in the clear, so the caller decides what comes next: a
  // handshake, silence or stray plain text.
  return server.Send("220 ready\r\n").Expect("AUTH TLS").Send("234 Proceed.\r\n");
}

// A whole login over TLS, as a server that requires it answers.
ScriptedFtpServer& TlsLogin(ScriptedFtpServer& server) {
  // The order is part of the check: the user name is expected only once TLS has started, and PBSZ
  // has to precede PROT. The script ends where the login does, so callers append their transfer to
  // it.
  return Greet(server)
      .StartTls()
      .Expect("user anonymous")
      .Send("331 Password.\r\n")
      .Expect("pass guest@example.com")
      .Send("230 Logged in.\r\n")
      .Expect("PBSZ 0")
      .Send("200 PBSZ=0\r\n")
      .Expect("PROT P")
      .Send("200 Protection set to Private.\r\n")
      .Expect("type I")
      .Send("200 Binary.\r\n")
      .Expect("syst")
      .Send("215 UNIX Type: L8\r\n");
}

// Whether a line of the transcript carries the user name or the password.
bool Credentials(const TLines& transcript) {
  for (const std::string& line : transcript) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test. It is case-sensitive and uses the lower-case spelling of the login scripts.
    if (line.rfind("user", 0) == 0 || line.rfind("pass", 0) == 0) return true;
  }
  return false;
}

std::string Bytes(size_t count) {
  std::string bytes(count, '\0');
  // The odd multiplier alone would repeat every 256 bytes, hiding a lost or doubled block of that
  // size. Adding i / 251 shifts the pattern: byte 0 is 0, but byte 256 is 1.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
  return bytes;
}

TEST_F(IdFTPTLS, RetrievesInBothModesAtBothVersionsResumingTheControlSession) {
  struct Case {
    bool passive;
    int maxVersion;
    const char* protocol;
  };
  const Case cases[] = {
      {false, 0, "TLSv1.3"}, {true, 0, "TLSv1.3"}, {false, kTls12, "TLSv1.2"},
      {true, kTls12, "TLSv1.2"}};
  // Larger than a record and than the receive buffer, so that read-ahead and many records count.
  const std::string data = Bytes(300000);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.passive ? "passive " : "active ") + c.protocol);
    ScriptedFtpServer server(test::RandomLoopbackAddress(), 0);
    server.UseTls(ServerIdentity(server, c.maxVersion));
    TlsLogin(server);
    if (c.passive) {
      server.Expect("PASV").PassiveListen().Expect("retr a.bin");
      server.Send("150 Opening BINARY mode data connection (300000 bytes).\r\n")
          .DataAccept(data, test::DataOptions().Tls());
    } else {
      // The port in the client's PORT command is not known when the script is written, so this
      // step names no text.
      server.Expect().Send("200 PORT command successful.\r\n").Expect("retr a.bin");
      server.Send("150 Opening BINARY mode data connection (300000 bytes).\r\n")
          .DataConnect(data, test::DataOptions().Tls());
    }
    server.Send("226 Transfer complete.\r\n").Start();
    TIdFTP ftp;
    Aim(ftp, server);
    ftp.SetPassive(c.passive);
    TMemoryStream destination;
    EXPECT_EQ(Raised([&] {
                ftp.ConnectAndLogin(TIdFTP::kAutoLogin);
                ftp.Retrieve("a.bin", destination);
              }),
              "nothing");
    // The size is passed explicitly because the data contains zero bytes, which would end a C
    // string early.
    EXPECT_EQ(std::string(destination.Memory(), static_cast<size_t>(destination.Size())), data);
    EXPECT_TRUE(ftp.DataSessionReused());
    EXPECT_EQ(ftp.DataProtocol(), c.protocol);
    ftp.LogOut();
    const TLines transcript = server.Transcript();
    // AUTH TLS, the control note, six login commands, PORT or PASV, retr and the data note make
    // eleven entries. The assertion is fatal, so the indexing below cannot run outside the vector.
    ASSERT_GE(transcript.size(), 11u);
    EXPECT_EQ(transcript[1], std::string("## control ") + c.protocol);
    // The data note is looked for from the end, with one entry expected after it.
    EXPECT_EQ(transcript[transcript.size() - 2], std::string("## data ") + c.protocol + " resumed");
    EXPECT_EQ(server.Errors(), "");
  }
}

TEST_F(IdFTPTLS, AListingComesOverTheProtectedDataConnection) {
  ScriptedFtpServer server(test::RandomLoopbackAddress(), 0);
  server.UseTls(ServerIdentity(server));
  TlsLogin(server).Expect("type A").Send("200 ASCII.\r\n");
  server.Expect().Send("200 PORT command successful.\r\n").Expect("list");
  server.Send("150 Here comes the directory listing.\r\n")
      .DataConnect("a.bin\r\nb.txt\r\n", test::DataOptions().Tls())
      .Send("226 Directory send OK.\r\n")
      .Start();
  TIdFTP ftp;
  Aim(ftp, server);
  TStringList lines;
  EXPECT_EQ(Raised([&] {
              ftp.ConnectAndLogin(TIdFTP::kAutoLogin);
              // Set after the login, which has already sent "type I"; the script therefore expects
              // "type A" before the PORT command.
              ftp.SetTransferType(TIdFTPTransferType::ftASCII);
              ftp.ListDirectory(lines, "", TIdFTP::kDetailed);
            }),
            "nothing");
  EXPECT_EQ(lines.Text(), "a.bin\r\nb.txt\r\n");
  ftp.LogOut();
  EXPECT_EQ(server.Errors(), "");
}

// Over TLS the data connection's handshake proves it is the server's, so one from another of the
// server's addresses is taken at once: with plain FTP the grace would hold it past the transfer's
// bound, failing the transfer.
TEST_F(IdFTPTLS, ADataConnectionFromAnotherAddressIsTakenAtOnce) {
  ScriptedFtpServer server(test::RandomLoopbackAddress(), 0);
  server.UseTls(ServerIdentity(server));
  TlsLogin(server).Expect().Send("200 PORT command successful.\r\n").Expect("retr a.bin");
  server.Send("150 Opening BINARY mode data connection.\r\n")
      .DataConnect("payload", test::DataOptions().From(test::RandomLoopbackAddress()).Tls())
      .Send("226 Transfer complete.\r\n")
      .Start();
  TIdFTP ftp;
  Aim(ftp, server);
  // Both limits follow Aim, which sets the transfer timeout to 10000. At 3000 against a grace of
  // 60000, a connection held for the grace could not finish in time.
  ftp.SetTransferTimeout(3000);
  ftp.SetForeignDataGrace(60000);
  TMemoryStream destination;
  EXPECT_EQ(Raised([&] {
              ftp.ConnectAndLogin(TIdFTP::kAutoLogin);
              ftp.Retrieve("a.bin", destination);
            }),
            "nothing");
  EXPECT_EQ(std::string(destination.Memory(), static_cast<size_t>(destination.Size())), "payload");
  ftp.LogOut();
  EXPECT_EQ(server.Errors(), "");
}

// Every way the control connection's TLS can fail before the login: the client gives up with the
// reason, closes, and has sent neither the user name nor the password.
TEST_F(IdFTPTLS, NoCredentialsLeaveTheClientWhenTLSCannotBeHad) {
  struct Case {
    const char* name;
    // The server's side from the greeting on.
    std::function<void(ScriptedFtpServer&)> script;
    // What the client raises: the whole text, or its start when `prefixOnly`.
    std::string raised;
    bool prefixOnly = false;
  };
  const auto handshakeWith = [](TlsIdentity identity) {
    // The identity is captured by value because the returned function runs later, when the
    // parameter no longer exists.
    return [identity](ScriptedFtpServer& s) { Greet(s.UseTls(identity)).StartTls(); };
  };
  // One address serves every case, since the certificates are issued for it before any server
  // exists.
  const std::string address = test::RandomLoopbackAddress();
  // The address matches and the validity spans the present, leaving the signer as the only reason
  // to refuse it.
  const TlsIdentity selfSigned =
      Pki().Issue("self", "IP:" + address, -1, 30, TestPki::Signer::Itself);
  const TlsIdentity expired = Pki().Issue("expired", "IP:" + address, -10, -1);
  const TlsIdentity otherHost = Pki().Issue("other", "IP:127.0.0.254");
  const TlsIdentity byName = Pki().Issue("named", "DNS:ftp.example");
  TlsIdentity oldOnly = Pki().Issue("old", "IP:" + address);
  // With both ends set, the server offers TLS 1.0 to 1.1 and shares no version with the client.
  oldOnly.minVersion = 0x0301;
  oldOnly.maxVersion = kTls11;
  const std::string failed = "EIdTLSHandshakeFailed: TLS handshake failed: ";
  // The two plain-text cases differ in timing. Sent together with the 234 reply, the extra line is
  // already waiting before the handshake and is reported as such. Sent 100 ms later, it reaches
  // the handshake in place of a TLS record, and the library's wording follows the common prefix.
  const Case cases[] = {
      {"AUTH refused",
       [](ScriptedFtpServer& s) {
         s.Send("220 ready\r\n").Expect("AUTH TLS").Send("500 AUTH not understood.\r\n");
       },
       "EIdProtocolReplyError(500): 500 AUTH not understood."},
      {"plain text in the reply's receive",
       [](ScriptedFtpServer& s) {
         s.Send("220 ready\r\n").Expect("AUTH TLS").Send("234 Proceed.\r\n230 Logged in.\r\n");
       },
       "EIdTLSError: Bytes arrived in the clear before the TLS handshake."},
      {"plain text after the reply",
       [](ScriptedFtpServer& s) { Greet(s).Pause(100).Send("230 Logged in.\r\n"); },
       failed, true},
      {"self-signed certificate", handshakeWith(selfSigned),
       failed + "certificate rejected: self-signed certificate"},
      {"expired certificate", handshakeWith(expired),
       failed + "certificate rejected: certificate has expired"},
      {"certificate for another address", handshakeWith(otherHost),
       failed + "certificate rejected: IP address mismatch"},
      {"certificate for a name only", handshakeWith(byName),
       failed + "certificate rejected: IP address mismatch"},
      {"server of TLS 1.1 at most", handshakeWith(oldOnly), failed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer server(address, 0);
    c.script(server);
    server.Start();
    TIdFTP ftp;
    Aim(ftp, server);
    const std::string raised = Raised([&] { ftp.ConnectAndLogin(TIdFTP::kAutoLogin); });
    if (c.prefixOnly) {
      // A shorter text, such as "nothing", also fails this comparison, and the full text is
      // printed for diagnosis.
      EXPECT_EQ(raised.substr(0, c.raised.size()), c.raised) << raised;
    } else {
      EXPECT_EQ(raised, c.raised);
    }
    EXPECT_FALSE(ftp.IsConnected());
    EXPECT_FALSE(Credentials(server.Transcript()));
  }
}

// Without a CA file the client trusts the system's roots alone (the system's store on Windows,
// OpenSSL's default paths elsewhere), which do not hold the test CA: its certificate is refused.
TEST_F(IdFTPTLS, WithoutACAFileOnlyTheSystemsRootsAreTrusted) {
  ScriptedFtpServer server(test::RandomLoopbackAddress(), 0);
  server.UseTls(ServerIdentity(server));
  Greet(server).StartTls().Start();
  TIdFTP ftp;
  Aim(ftp, server);
  // Has to come after Aim, which sets the test CA's file.
  ftp.SetCAFile("");
  EXPECT_EQ(Raised([&] { ftp.ConnectAndLogin(TIdFTP::kAutoLogin); }),
            "EIdTLSHandshakeFailed: TLS handshake failed: certificate rejected: unable to get "
            "local issuer certificate");
  EXPECT_FALSE(ftp.IsConnected());
  EXPECT_FALSE(Credentials(server.Transcript()));
}

TEST_F(IdFTPTLS, ASilentHandshakeEndsWithinTheReplyBound) {
  ScriptedFtpServer server(test::RandomLoopbackAddress(), 0);
  server.SetBounds({.acceptMs = 10000, .stepMs = 10000, .drainMs = 3000});
  server.UseTls(ServerIdentity(server));
  // After the 234 reply the server stays silent for 2000 ms and never starts its handshake.
  Greet(server).Pause(2000).Start();
  TIdFTP ftp;
  Aim(ftp, server);
  ftp.SetReplyTimeout(300);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Raised([&] { ftp.ConnectAndLogin(TIdFTP::kAutoLogin); }),
            "EIdReadTimeout: Read timed out.");
  // The limit lies between the client's 300 ms timeout and the server's 2000 ms pause, so the end
  // of the pause cannot be what released the client.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_FALSE(Credentials(server.Transcript()));
}

TEST_F(IdFTPTLS, AServerThatWillNotProtectDataFailsTheLogin) {
  for (const char* refused : {"PBSZ 0", "PROT P"}) {
    SCOPED_TRACE(refused);
    ScriptedFtpServer server(test::RandomLoopbackAddress(), 0);
    server.UseTls(ServerIdentity(server));
    Greet(server)
        .StartTls()
        .Expect("user anonymous")
        .Send("230 Logged in.\r\n")
        .Expect("PBSZ 0");
    // For "PROT P" the server first accepts PBSZ, so the 536 below answers PROT; otherwise it
    // answers PBSZ itself. The conversion to std::string compares the text and not the pointers.
    if (std::string(refused) == "PROT P") server.Send("200 PBSZ=0\r\n").Expect("PROT P");
    server.Send("536 Not supported.\r\n").Start();
    TIdFTP ftp;
    Aim(ftp, server);
    EXPECT_EQ(Raised([&] { ftp.ConnectAndLogin(TIdFTP::kAutoLogin); }),
              "EIdProtocolReplyError(536): 536 Not supported.");
    // The server had accepted the user with 230, yet the client must not stay connected without
    // protected data.
    EXPECT_FALSE(ftp.IsConnected());
  }
}

// A data connection that is not what PROT P promised fails the transfer, never passes for whole.
TEST_F(IdFTPTLS, DataInTheClearOrCutShortFailsTheTransfer) {
  struct Case {
    const char* name;
    test::DataOptions options;
    std::string raised;
  };
  // In the second case all 5000 bytes are sent, but without close_notify TLS cannot tell a
  // finished stream from a truncated one. 10053 is the Winsock number for an aborted connection.
  const Case cases[] = {
      {"in the clear", test::DataOptions(), "EIdTLSHandshakeFailed: TLS handshake failed: "},
      {"closed without close_notify", test::DataOptions().Tls().WithoutCloseNotify(),
       "EIdSocketError(10053): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer server(test::RandomLoopbackAddress(), 0);
    server.UseTls(ServerIdentity(server));
    TlsLogin(server).Expect().Send("200 PORT command successful.\r\n").Expect("retr a.bin");
    // The server still reports success with 226, so the failure has to come from the data
    // connection itself.
    server.Send("150 Opening BINARY mode data connection.\r\n")
        .DataConnect(Bytes(5000), c.options)
        .Send("226 Transfer complete.\r\n")
        .Start();
    TIdFTP ftp;
    Aim(ftp, server);
    TMemoryStream destination;
    const std::string raised = Raised([&] {
      ftp.ConnectAndLogin(TIdFTP::kAutoLogin);
      ftp.Retrieve("a.bin", destination);
    });
    EXPECT_EQ(raised.substr(0, c.raised.size()), c.raised) << raised;
    // Called outside Raised, so an exception from leaving after the failed transfer would fail the
    // test.
    ftp.LogOut();
  }
}

}  // namespace
}  // namespace varnel
