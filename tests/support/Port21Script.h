#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/LoopbackAddress.h"
#include "support/PortLine.h"
#include "support/ScriptedFtpServer.h"
#include "varnel/tool/Varnel.h"

namespace varnel::test {

// A scripted server on port 21 of a loopback address of its own, where the tool finds it.
struct Port21Server {
  Port21Server()
      : Address(ClaimLoopbackPort21(Listener)),
        Server(std::make_unique<ScriptedFtpServer>(Listener)) {}
  // On port 21 of `address` itself, such as kIPv6Loopback (ClaimPort21); throws
  // std::runtime_error when it cannot be had.
  explicit Port21Server(const std::string& address)
      : Listener(ClaimPort21(address)),
        Address(address),
        Server(std::make_unique<ScriptedFtpServer>(Listener)) {}
  socketapi::TSocket Listener = socketapi::kNoSocket;
  std::string Address;
  std::unique_ptr<ScriptedFtpServer> Server;
};

// The host of a URL for the address: IPv6 text in brackets ("[::1]"), anything else as it is.
inline std::string UrlHost(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// The PORT line as a transcript shows it after MaskPortLines: the tool's local address is always
// 127.0.0.1, and the port the system picks is masked.
inline const std::string kPortMask = MaskedPortLine("127.0.0.1");

// The EPRT line as a transcript shows it after MaskPortLines, for the tool on ::1: its control
// connection's local address is the server's, ::1 too, and the port the system picks is masked.
inline const std::string kEprtMask = MaskedEprtLine(kIPv6Loopback);

// The password line of the tool's anonymous login, as the server receives it.
inline const std::string kPass = std::string("pass ") + DefaultAnonymousPassword();

// Greeting, anonymous login and "type I", each answered with success, up to the "syst" command;
// the next step answers it.
inline ScriptedFtpServer& UpToSyst(ScriptedFtpServer& s) {
  return s.Send("220 Scripted server ready\r\n")
      .Expect("user anonymous")
      .Row("331 Please specify the password\r\n", kPass)
      .Row("230 Login successful\r\n", "type I")
      .Row("200 Switching to Binary mode\r\n", "syst");
}

// The replies of a run that retrieves /x; each is ended by `end` and sent as `pieces` say. Written
// Replies() with the setters chained, e.g. Replies().End("\n").
struct Replies {
  std::string greeting = "220 Scripted server ready";
  std::string syst = "215 UNIX Type: L8";
  std::string end = "\r\n";
  Pieces pieces;

  Replies& Greeting(std::string text) {
    greeting = std::move(text);
    return *this;
  }
  Replies& Syst(std::string text) {
    syst = std::move(text);
    return *this;
  }
  Replies& End(std::string text) {
    end = std::move(text);
    return *this;
  }
  Replies& InPieces(std::size_t size) {
    pieces = Pieces(size);
    return *this;
  }
};

// Greeting, anonymous login, "type I", "syst", PORT, up to the "retr /x" command; the next step
// answers it.
inline ScriptedFtpServer& UpToRetrieve(ScriptedFtpServer& s, const Replies& r = Replies()) {
  const auto reply = [&](const std::string& text, const std::string& command) {
    s.Send(text + r.end, r.pieces).Expect(command);
  };
  reply(r.greeting, "user anonymous");
  reply("331 Please specify the password", kPass);
  reply("230 Login successful", "type I");
  reply("200 Switching to Binary mode", "syst");
  reply(r.syst, kPortMask);
  reply("200 PORT command successful", "retr /x");
  return s;
}

// The whole run: UpToRetrieve, then 150, the data "hello", 226, and the tool's "Quit".
inline void RetrieveHello(ScriptedFtpServer& s, const Replies& r = Replies()) {
  UpToRetrieve(s, r)
      .Send("150 Opening data connection" + r.end, r.pieces)
      .DataConnect("hello")
      .Send("226 Transfer complete" + r.end, r.pieces)
      .Expect("Quit");
}

// "hello" as the tool prints it.
inline const std::string kHello = "aGVsbG8=\r\n";

// Greeting and "user anonymous"; the next step answers it.
inline ScriptedFtpServer& UpToUser(ScriptedFtpServer& s) {
  return s.Send("220 Scripted server ready\r\n").Expect("user anonymous");
}

}  // namespace varnel::test
