/*
 * Builds the table of tool runs that the test programs play, together with the files a real server
 * must serve for part of it. A scripted case pairs the settings or arguments of a run with the
 * exact exchange expected on the control connection and the exact text expected on standard
 * output. The helpers at the top assemble such exchanges, each picking up at the reply that the
 * previous one left open. Cases with nobody listening have no script, and real-server cases
 * compare only what the tool prints. The expected outputs of the real-server cases and the served
 * files come from the same strings, so a changed name or content must be followed on both sides.
 */
#include "tool/VarnelToolCases.h"

#include "support/Port21Script.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestBytes.h"
#include "support/ToolMessages.h"

namespace varnel::test {

namespace {

using namespace std::string_literals;

// Answers "syst", the command at which the login helpers stop, so it opens whatever a script adds
// after a login.
constexpr const char* kSyst = "215 UNIX Type: L8\r\n";
constexpr const char* kPortOk = "200 PORT command successful\r\n";
constexpr const char* kComplete = "226 Transfer complete\r\n";

// How the tool announces its data port, as the masked transcript shows it, and the server's
// acceptance: PORT on IPv4, EPRT on IPv6.
struct Announce {
  // The port is masked, so a script can be written without knowing which one the tool will listen
  // on.
  std::string line;
  std::string reply;
};
const Announce kPort{kPortMask, kPortOk};
const Announce kEprt{kEprtMask, "200 EPRT command successful\r\n"};

// One active transfer after the reply `before`: PORT (or EPRT), the command, 150, the data, the
// completion reply, and "Quit".
void Transfer(ScriptedFtpServer& s, const std::string& before, const std::string& command,
              const std::string& data, const std::string& completion = kComplete,
              const Announce& announce = kPort) {
  // Each row sends a reply and then expects the next command, so `before` has to answer whatever
  // command the script expected last. After a plain login that is `kSyst`, after a directory
  // change the 250. The completion reply goes out only after the data, and empty `data` still
  // opens a data connection, which is how an empty file or listing arrives.
  s.Row(before, announce.line)
      .Row(announce.reply, command)
      .Send("150 Opening data connection\r\n")
      .DataConnect(data)
      .Row(completion, "Quit");
}

void List(ScriptedFtpServer& s, const std::string& before, const std::string& listing,
          const Announce& announce = kPort) {
  // The login leaves the connection in "type I", so a listing first asks for ASCII. `before`
  // answers "syst" or "CWD", and the reply to "type A" becomes the `before` of the transfer.
  s.Row(before, "type A");
  Transfer(s, "200 Switching to ASCII mode\r\n", "list", listing, kComplete, announce);
}

// A login as `user` with `password` up to "syst", answered by `kSyst` in the next step.
ScriptedFtpServer& NamedUpToSyst(ScriptedFtpServer& s, const std::string& user,
                                 const std::string& password) {
  // Stops with "syst" expected but unanswered, so the caller's next row has to begin with `kSyst`.
  return s.Send("220 Scripted server ready\r\n")
      .Expect("user " + user)
      .Row("331 Please specify the password\r\n", "pass " + password)
      .Row("230 Login successful\r\n", "type I")
      .Row("200 Switching to Binary mode\r\n", "syst");
}

const std::string kListing = "-rw-r--r-- 1 ftp ftp 5 Jan 01 00:00 a.txt\r\n";

// The real servers' random files, made once.
const std::string& Random100k() {
  // 100000 is 33333 groups of three and one byte over, so the Base64 is 133336 characters long and
  // ends in "==". Kept in a static because the served file and the expected output must hold the
  // same bytes.
  static const std::string bytes = RandomBytes(100000, 72);
  return bytes;
}
const std::string& Random3MiB() {
  // 3 MiB divides evenly by three, so the extra byte forces padding at the very end of a long
  // file: 3145729 bytes become 4194308 characters.
  static const std::string bytes = RandomBytes((3 << 20) + 1, 21);
  return bytes;
}
const std::string kHelloText = "Hello from Varnel\r\n";

std::vector<ToolCase> ScriptedCases() {
  // A file comes out as one Base64 line, so an empty file is a bare CR LF. A listing comes out
  // with CR LF line ends, even where the server sent LF alone, and one more CR LF after it:
  // "a\nb\n" gives "a\r\nb\r\n\r\n".
  return {
      {"file retrieved",
       [](ScriptedFtpServer& s) { Transfer(UpToSyst(s), kSyst, "retr /x", "hello"); },
       "aGVsbG8=\r\n"},
      {.name = "empty file",
       .script = [](ScriptedFtpServer& s) { Transfer(UpToSyst(s), kSyst, "retr /empty", ""); },
       .out = "\r\n",
       .path = "/empty"},
      {.name = "one byte 0x4D",
       .script = [](ScriptedFtpServer& s) { Transfer(UpToSyst(s), kSyst, "retr /pub/m", "M"); },
       .out = "TQ==\r\n",
       .path = "/pub/m"},
      {"file not retrieved",
       [](ScriptedFtpServer& s) {
         // Written out instead of using Transfer, because the 550 stands where the 150 would be
         // and no data connection follows.
         UpToSyst(s)
             .Row(kSyst, kPortMask)
             .Row(kPortOk, "retr /x")
             .Row("550 No such file\r\n", "Quit");
       },
       ErrorLines(kFileFailed)},
      {"426 then 226: the file was cut short",
       [](ScriptedFtpServer& s) {
         // Both replies go out as one completion string. The three bytes do arrive and would
         // encode to "aGVs", yet the output is the error lines alone: the 226 that follows does
         // not turn the 426 into a success, and no part of the file is printed.
         Transfer(UpToSyst(s), kSyst, "retr /x", "hel",
                  "426 Connection closed; transfer aborted\r\n226 Closing data connection\r\n");
       },
       ErrorLines(kFileFailed)},
      {.name = "listing of two lines at /",
       .script = [](ScriptedFtpServer& s) { List(UpToSyst(s), kSyst, "line1\r\nline2\r\n"); },
       .out = "line1\r\nline2\r\n\r\n",
       .path = "/"},
      {.name = "// changes no directory; LF-only lines",
       .script = [](ScriptedFtpServer& s) { List(UpToSyst(s), kSyst, "a\nb\n"); },
       .out = "a\r\nb\r\n\r\n",
       .path = "//"},
      {.name = "/pub/ changes to /pub; empty listing",
       .script =
           [](ScriptedFtpServer& s) {
             // The path loses one trailing slash before it goes into "CWD", and the 250 takes the
             // place of `kSyst` as the reply that "type A" waits for.
             List(UpToSyst(s).Row(kSyst, "CWD /pub"), "250 Directory changed\r\n", "");
           },
       .out = "\r\n",
       .path = "/pub/"},
      {.name = "/pub// changes to /pub/",
       .script =
           [](ScriptedFtpServer& s) {
             // Just one slash is dropped, so "/pub//" still sends "CWD /pub/".
             List(UpToSyst(s).Row(kSyst, "CWD /pub/"), "250 Directory changed\r\n", kListing);
           },
       .out = kListing + "\r\n",
       .path = "/pub//"},
      {.name = "directory change failed",
       .script =
           [](ScriptedFtpServer& s) {
             // A failed change ends the run at once: "Quit" comes next, with no "type A" and no
             // data port announced.
             UpToSyst(s)
                 .Row(kSyst, "CWD /missing")
                 .Row("550 Failed to change directory\r\n", "Quit");
           },
       .out = ErrorLines(kChangeDirectoryFailed),
       .path = "/missing/"},
      {.name = "listing refused",
       .script =
           [](ScriptedFtpServer& s) {
             // The change of directory succeeds here and the refusal comes at "list", so the
             // message is the listing's and not the directory's.
             UpToSyst(s)
                 .Row(kSyst, "CWD /pub")
                 .Row("250 Directory changed\r\n", "type A")
                 .Row("200 Switching to ASCII mode\r\n", kPortMask)
                 .Row(kPortOk, "list")
                 .Row("550 Permission denied\r\n", "Quit");
           },
       .out = ErrorLines(kListingFailed),
       .path = "/pub/"},
      {"login refused",
       [](ScriptedFtpServer& s) {
         // The script ends with the 530 and expects no "Quit", unlike the failures after a
         // completed login.
         UpToUser(s)
             .Row("331 Please specify the password\r\n", kPass)
             .Send("530 Login incorrect.\r\n");
       },
       ErrorLines(kConnectFailed)},
      // Not guarded: the report, no listing and no "Quit".
      {.name = "type A refused",
       .script =
           [](ScriptedFtpServer& s) {
             // The path "/" needs no "CWD", so "type A" is the first command after the "syst"
             // reply.
             UpToSyst(s)
                 .Row(kSyst, "type A")
                 .Send("504 Command not implemented for that parameter\r\n");
           },
       .out = Report("EIdProtocolReplyError", "504 Command not implemented for that parameter."),
       .path = "/",
       .exitCode = 1},
  };
}

// A user name or password holding CR, LF or NUL never puts a second command on the wire: the
// login fails where the line would go out.
std::vector<ToolCase> LineBreakCases() {
  // Has no row for "pass": the user name goes out, and the run must end without sending any part
  // of the password.
  const auto userThenNothing = [](ScriptedFtpServer& s) {
    UpToUser(s).Send("331 Please specify the password\r\n");
  };
  // The bad user name stops the login one step earlier, so the greeting is all that passes.
  const auto nothing = [](ScriptedFtpServer& s) { s.Send("220 Scripted server ready\r\n"); };
  // The NUL case needs the `s` suffix on its literal. Converted from a plain character pointer,
  // the text would end at the NUL and leave the ordinary password "x".
  return {
      {.name = "-p with CR LF",
       .script = userThenNothing,
       .out = ErrorLines(kConnectFailed),
       .arguments = {"-p", "x\r\nDELE /f", "-url", kUrl}},
      {.name = "settings password with a CR",
       .script = userThenNothing,
       .out = ErrorLines(kConnectFailed),
       .settings = "[VARNEL]\nPASSWORD=x\rDELE /f\n"},
      {.name = "settings password with a NUL",
       .script = userThenNothing,
       .out = ErrorLines(kConnectFailed),
       .settings = "[VARNEL]\nPASSWORD=x\0DELE /f\n"s},
      {.name = "-u with LF",
       .script = nothing,
       .out = ErrorLines(kConnectFailed),
       .arguments = {"-u", "bob\nDELE /f", "-url", kUrl}},
  };
}

// Exact wire transcripts of a named login from options and from a settings file.
std::vector<ToolCase> CredentialCases() {
  // The script is called long after this function has returned, so it holds its own copies of the
  // name and password.
  const auto named = [](std::string user, std::string password) {
    return [user, password](ScriptedFtpServer& s) {
      Transfer(NamedUpToSyst(s, user, password), kSyst, "retr /x", "hello");
    };
  };
  // The lower-case section and keys, the spaces around "=" and both kinds of quotes must read like
  // the plain form. In the last case the two sources are merged value by value: "mine" replaces
  // "x", while "carol" still comes from the file.
  return {
      {.name = "named user by options",
       .script = named("bob", "s3cret"),
       .out = "aGVsbG8=\r\n",
       .arguments = {"-u", "bob", "-p", "s3cret", "-url", kUrl}},
      {.name = "named user by settings file",
       .script = named("carol", "c p"),
       .out = "aGVsbG8=\r\n",
       .settings = "[varnel]\nuser = \"carol\"\npassword = 'c p'\n"},
      {.name = "option wins over the settings file",
       .script = named("carol", "mine"),
       .out = "aGVsbG8=\r\n",
       .settings = "[VARNEL]\nUSER=carol\nPASSWORD=x\n",
       .arguments = {"-p", "mine", "-url", kUrl}},
  };
}

// The connect fails: nobody listens, or the URL leaves the host name empty (refused by the
// socket layer). The URL line repeats the URL as given.
std::vector<ToolCase> NobodyCases() {
  return {
      {.name = "nothing listening", .out = ErrorLines(kConnectFailed), .peer = ToolPeer::Nobody},
      {.name = "no arguments",
       .out = ErrorLines(kConnectFailed, ""),
       .arguments = {},
       .peer = ToolPeer::Nobody},
      {.name = "no slash after the host",
       .out = ErrorLines(kConnectFailed, "ftp://" + kHost),
       .arguments = {"-url", "ftp://" + kHost},
       .peer = ToolPeer::Nobody},
      {.name = "too short for a path",
       .out = ErrorLines(kConnectFailed, "ftp:/"),
       .arguments = {"-url", "ftp:/"},
       .peer = ToolPeer::Nobody},
  };
}

// The server on [::1]:21: the tool announces its data port with EPRT, for its own address on the
// control connection (::1 too), and the data connection comes from the server's ::1. A server
// without EPRT answers 500: the step fails with its message, and nothing else is sent for the
// transfer.
std::vector<ToolCase> IPv6Cases() {
  return {
      {.name = "IPv6: file retrieved, EPRT",
       .script =
           [](ScriptedFtpServer& s) {
             // `kComplete` is spelled out only because the announcement is the parameter after it.
             Transfer(UpToSyst(s), kSyst, "retr /x", "hello", kComplete, kEprt);
           },
       .out = kHello,
       .ipv6 = true},
      {.name = "IPv6: listing of the root, EPRT",
       .script = [](ScriptedFtpServer& s) { List(UpToSyst(s), kSyst, kListing, kEprt); },
       .out = kListing + "\r\n",
       .path = "/",
       .ipv6 = true},
      {.name = "IPv6: EPRT refused with 500",
       .script =
           [](ScriptedFtpServer& s) {
             // The tool must not fall back to PORT after the refusal; the next command is "Quit".
             UpToSyst(s).Row(kSyst, kEprtMask).Row("500 Unknown command.\r\n", "Quit");
           },
       .out = ErrorLines(kFileFailed),
       .ipv6 = true},
  };
}

// Against real servers serving ServedFiles(), anonymous unless a case logs in as the named user.
std::vector<ToolCase> RealServerCases() {
  const auto real = [](ToolCase c) {
    c.peer = ToolPeer::Real;
    return c;
  };
  // Appended after a case's own arguments. The cases with a wrong password or an unknown user
  // spell out their own pair instead.
  const std::vector<std::string> named = {"-u", kUser, "-p", kPassword};
  const auto withNamedUser = [&named](std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), named.begin(), named.end());
    return arguments;
  };
  // Files of one, two and three bytes cover each Base64 ending: "M" is "TQ==", "Ma" is "TWE=" and
  // "Man" is "TWFu". Listings that are not empty are checked by the names in `listed`, since the
  // rest of a line depends on the server. Adding a file to ServedFiles() therefore means adding
  // its name here.
  return {
      real({.name = "empty file from a real server", .out = "\r\n", .path = "/empty.bin"}),
      real({.name = "one byte from a real server", .out = "TQ==\r\n", .path = "/one.bin"}),
      real({.name = "two bytes from a real server", .out = "TWE=\r\n", .path = "/two.bin"}),
      real({.name = "three bytes from a real server", .out = "TWFu\r\n", .path = "/three.bin"}),
      real({.name = "100 kB of random bytes from a real server",
            .out = Base64Line(Random100k()),
            .path = "/pub/random.bin"}),
      real({.name = "3 MiB and one byte of random bytes from a real server",
            .out = Base64Line(Random3MiB()),
            .path = "/pub/large.bin"}),
      real({.name = "named user by options from a real server",
            .out = Base64Line(kHelloText),
            .path = "/pub/hello.txt",
            .arguments = withNamedUser({"-url", kUrl})}),
      real({.name = "named user by settings file from a real server",
            .out = "TQ==\r\n",
            .path = "/one.bin",
            .settings = "[VARNEL]\nUSER=" + kUser + "\nPASSWORD=" + kPassword + "\n"}),
      real({.name = "URL from a settings file, from a real server",
            .out = Base64Line(kHelloText),
            .path = "/pub/hello.txt",
            .settings = "[VARNEL]\r\nURL=" + kUrl + "\r\nTIMEOUT=20\r\n",
            .arguments = {"-i", kSettingsFile}}),
      real({.name = "root listing of a real server",
            .path = "/",
            .listed = {"empty.bin", "one.bin", "pub", "three.bin", "two.bin"}}),
      real({.name = "folder listing of a real server, named user",
            .path = "/pub/",
            .arguments = withNamedUser({"-url", kUrl}),
            .listed = {"empty", "hello.txt", "large.bin", "random.bin"}}),
      real({.name = "empty folder listing of a real server", .out = "\r\n", .path = "/pub/empty/"}),
      real({.name = "missing file on a real server",
            .out = ErrorLines(kFileFailed),
            .path = "/pub/missing.bin"}),
      real({.name = "missing folder on a real server",
            .out = ErrorLines(kChangeDirectoryFailed),
            .path = "/missing/"}),
      real({.name = "wrong password on a real server",
            .out = ErrorLines(kConnectFailed),
            .path = "/one.bin",
            .arguments = {"-url", kUrl, "-u", kUser, "-p", "not-the-password"}}),
      real({.name = "unknown user on a real server",
            .out = ErrorLines(kConnectFailed),
            .path = "/one.bin",
            .arguments = {"-url", kUrl, "-u", "varnel-nobody", "-p", "wrong"}}),
  };
}

}  // namespace

const std::vector<ToolCase>& VarnelToolCases() {
  // Built on the first call and kept, so callers may hold references to the cases. The groups are
  // joined in the order written.
  static const std::vector<ToolCase> cases = [] {
    std::vector<ToolCase> all;
    for (auto part : {ScriptedCases(), LineBreakCases(), CredentialCases(), NobodyCases(),
                      IPv6Cases(), RealServerCases()}) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }();
  return cases;
}

const std::vector<ServedFile>& ServedFiles() {
  // The bytes are copied from the same statics that the expected outputs are encoded from.
  // "pub/empty/" ends with a slash and is therefore a folder; its `bytes` mean nothing.
  static const std::vector<ServedFile> files = {
      {"empty.bin", ""},
      {"one.bin", "M"},
      {"two.bin", "Ma"},
      {"three.bin", "Man"},
      {"pub/random.bin", Random100k()},
      {"pub/large.bin", Random3MiB()},
      {"pub/hello.txt", kHelloText},
      {"pub/empty/", ""},
  };
  return files;
}

}  // namespace varnel::test
