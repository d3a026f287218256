/*
 * Plays the built tool against a scripted FTP server that speaks TLS and checks what the tool
 * prints and which commands reached the server. The script helpers build on one another: the
 * greeting runs up to the handshake, the login adds the protection commands, and the transfer adds
 * one retrieval. One test CA signs the server's certificates and is also, by default, the CA file
 * named in the tool's settings, so the two sides agree unless a case breaks that on purpose.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Port21Script.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestBytes.h"
#include "support/TestLabels.h"
#include "support/ToolCase.h"
#include "support/ToolCommand.h"
#include "support/ToolMessages.h"
#include "support/tls/TestPki.h"

namespace varnel::test {
namespace {

using TLines = std::vector<std::string>;

// Built on first use and then kept, so the settings text and the certificates issued later come
// from the same CA. A new CA per call would make every handshake fail.
const TestPki& Pki() {
  static const TestPki pki;
  return pki;
}

// The value goes in exactly as given: " Required " becomes the line "TLS= Required ", which is how
// the listing case covers spaces and mixed case.
std::string Settings(const std::string& tls, const std::string& caFile = Pki().CaFile()) {
  return "[VARNEL]\r\nTLS=" + tls + "\r\nCAFILE=" + caFile + "\r\nTIMEOUT=10\r\n";
}

// The greeting and the request for TLS, answered; the handshake with a certificate the test CA
// signs for the server's address.
ScriptedFtpServer& TlsGreeting(ScriptedFtpServer& s) {
  // The certificate must be in place before StartTls, and it can only be issued here, once the
  // server's address is known.
  s.UseTls(Pki().Issue("server", "IP:" + s.Address()));
  return s.Send("220 Scripted server ready\r\n")
      .Expect("AUTH TLS")
      .Send("234 Proceed with negotiation.\r\n")
      .StartTls();
}

// Each Row sends a reply and then expects the next command. The chain stops with "syst" received
// but not answered, so whatever follows must begin with the 215 reply.
ScriptedFtpServer& TlsUpToSyst(ScriptedFtpServer& s) {
  return TlsGreeting(s)
      .Expect("user anonymous")
      .Row("331 Please specify the password\r\n", kPass)
      .Row("230 Login successful\r\n", "PBSZ 0")
      .Row("200 PBSZ set to 0\r\n", "PROT P")
      .Row("200 PROT now Private\r\n", "type I")
      .Row("200 Switching to Binary mode\r\n", "syst");
}

// Takes over where TlsUpToSyst stops, by answering "syst". A caller that has sent the 215 reply
// itself can't use it.
void TlsTransfer(ScriptedFtpServer& s, const std::string& command, const std::string& data,
                 DataOptions options = DataOptions().Tls()) {
  s.Row("215 UNIX Type: L8\r\n", kPortMask)
      .Row("200 PORT command successful\r\n", command)
      .Send("150 Opening data connection\r\n")
      .DataConnect(data, options)
      .Row("226 Transfer complete\r\n", "Quit");
}

bool Credentials(const TLines& transcript) {
  for (const std::string& line : transcript) {
    // Searching backwards from position 0 can match only at the start of the line, so "user
    // anonymous" counts and "AUTH TLS" does not.
    if (line.rfind("user", 0) == 0 || line.rfind("pass", 0) == 0) return true;
  }
  return false;
}

const ToolCommand kTool(VARNEL_TOOL_PATH);

// Waits out the scripted server's bounds.
VARNEL_TEST_LABELS("VarnelTLS.ABadSettingFailsClosedWithoutConnecting", "slow");

TEST(VarnelTLS, FetchesAFileAndAListingOverTLS) {
  const std::string bytes = RandomBytes(100000, 5);
  const ToolCase cases[] = {
      {.name = "file",
       .script = [&](ScriptedFtpServer& s) { TlsTransfer(TlsUpToSyst(s), "retr /x", bytes); },
       .out = Base64Line(bytes),
       .wire = false,
       .settings = Settings("required")},
      {.name = "listing",
       .script =
           [](ScriptedFtpServer& s) {
             // A listing switches to ASCII between "syst" and the port command, so TlsTransfer
             // doesn't fit and the rows are written out.
             TlsUpToSyst(s).Row("215 UNIX Type: L8\r\n", "type A");
             s.Row("200 Switching to ASCII mode\r\n", kPortMask)
                 .Row("200 PORT command successful\r\n", "list")
                 .Send("150 Here comes the listing\r\n")
                 .DataConnect("-rw-r--r-- 1 ftp ftp 5 Jan 01 00:00 a.txt\r\n", DataOptions().Tls())
                 .Row("226 Directory send OK\r\n", "Quit");
           },
       .out = "-rw-r--r-- 1 ftp ftp 5 Jan 01 00:00 a.txt\r\n\r\n",
       .wire = false,
       .path = "/",
       .settings = Settings(" Required ")},
  };
  for (const ToolCase& c : cases) {
    const PlayedCase played = Play(kTool, c, {});
    Check(c, played);
    // The first two entries fix the order: TLS is requested and agreed before any other command,
    // so the login can only follow inside it.
    EXPECT_EQ(played.transcript[0], "AUTH TLS");
    EXPECT_EQ(played.transcript[1], "## control TLSv1.3");
    // The data connection must resume a TLS session; a full new handshake would leave a different
    // line. Its place in the transcript is not fixed, hence the search.
    EXPECT_NE(std::find(played.transcript.begin(), played.transcript.end(),
                        "## data TLSv1.3 resumed"),
              played.transcript.end());
    EXPECT_EQ(played.transcript.back(), "Quit");
  }
}

// Every failure of TLS is the connection's message with the URL, exit 0; the user name and
// password never reach the server.
TEST(VarnelTLS, TLSFailuresEndWithTheConnectionMessage) {
  const ToolCase cases[] = {
      {.name = "AUTH TLS refused",
       .script =
           [](ScriptedFtpServer& s) {
             s.Send("220 Scripted server ready\r\n").Expect("AUTH TLS").Send("500 Unknown\r\n");
           },
       .out = ErrorLines(kConnectFailed),
       .wire = false,
       .settings = Settings("REQUIRED")},
      {.name = "untrusted certificate",
       .script = [](ScriptedFtpServer& s) { TlsGreeting(s); },
       .out = ErrorLines(kConnectFailed),
       .wire = false,
       .settings = Settings("REQUIRED", Pki().Folder() + "/other-ca.pem")},
      {.name = "PROT P refused",
       .script =
           [](ScriptedFtpServer& s) {
             // The 230 reply comes straight after the user name, so this script expects no
             // password.
             TlsGreeting(s)
                 .Expect("user anonymous")
                 .Row("230 Login successful\r\n", "PBSZ 0")
                 .Row("200 PBSZ set to 0\r\n", "PROT P")
                 .Send("534 PROT P refused\r\n");
           },
       .out = ErrorLines(kConnectFailed),
       .wire = false,
       .settings = Settings("REQUIRED")},
  };
  // A CA file of another CA: the server's certificate chains to nothing trusted.
  const TestPki other;
  // The cases above hold only this file's path, so the copy has to exist before the loop plays
  // them. Overwriting lets the test run again in the same process.
  std::filesystem::copy_file(other.CaFile(), Pki().Folder() + "/other-ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  for (const ToolCase& c : cases) {
    const PlayedCase played = Play(kTool, c, {});
    Check(c, played);
    // The refused PROT P comes after the login, so a user line is expected there. The other two
    // cases end before any login.
    if (std::string(c.name) != "PROT P refused") {
      EXPECT_FALSE(Credentials(played.transcript));
    }
  }
}

// A TLS setting that is neither OFF nor REQUIRED, or trusted certificates that cannot be read, end
// the run before it connects at all: nothing can go out in the clear by mistake.
TEST(VarnelTLS, ABadSettingFailsClosedWithoutConnecting) {
  const std::string settings[] = {Settings("yes"), Settings("REQUIRE"), Settings("on"),
                                  Settings("REQUIRED", Pki().Folder() + "/missing.pem")};
  for (const std::string& text : settings) {
    SCOPED_TRACE(text);
    const ToolCase c{.name = "bad setting",
                     .script = [](ScriptedFtpServer& s) { s.Send("220 Scripted server ready\r\n"); },
                     .out = ErrorLines(kConnectFailed),
                     .wire = false,
                     .settings = text};
    // No client is expected, so each of the four settings waits out the accept bound, about two
    // seconds in all. The 500 also appears in the transcript line expected below; change both
    // together.
    const PlayedCase played = Play(kTool, c, {}, {.acceptMs = 500, .stepMs = 500, .drainMs = 500});
    Check(c, played);
    EXPECT_EQ(played.transcript, TLines{"!! accept: no client connected within 500 ms"});
  }
}

// An explicit OFF, in any case, is plain FTP: not one byte differs from a run without the key.
TEST(VarnelTLS, OffIsPlainFTP) {
  // "hello" is five bytes, which Base64 turns into eight characters with one "=" of padding.
  // Unlike the TLS cases, this one leaves the wire field at its default.
  const ToolCase c{.name = "off",
                   .script =
                       [](ScriptedFtpServer& s) {
                         UpToSyst(s)
                             .Row("215 UNIX Type: L8\r\n", kPortMask)
                             .Row("200 PORT command successful\r\n", "retr /x")
                             .Send("150 Opening data connection\r\n")
                             .DataConnect("hello")
                             .Row("226 Transfer complete\r\n", "Quit");
                       },
                   .out = "aGVsbG8=\r\n",
                   .settings = "[VARNEL]\r\nTLS= off \r\n"};
  Check(c, Play(kTool, c, {}));
}

}  // namespace
}  // namespace varnel::test
