#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/LoopbackAddress.h"
#include "support/ScriptedFtpServer.h"
#include "varnel/tool/Varnel.h"

namespace varnel::test {

// A scripted server on port 21 of a loopback address of its own, where the tool finds it.
struct Port21Server {
  Port21Server()
      : Address(ClaimLoopbackPort21(Fd)), Server(std::make_unique<ScriptedFtpServer>(Fd)) {}
  int Fd = -1;
  std::string Address;
  std::unique_ptr<ScriptedFtpServer> Server;
};

// The PORT line as a transcript shows it after MaskPortLines: the tool's local address is always
// 127.0.0.1, and the port the system picks is masked.
inline const std::string kPortMask = "PORT 127,0,0,1,*";

// The transcript with every "PORT 127,0,0,1,p1,p2" line (two decimal fields) made kPortMask.
inline std::vector<std::string> MaskPortLines(std::vector<std::string> transcript) {
  const std::string prefix = "PORT 127,0,0,1,";
  const auto decimal = [](const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  };
  for (std::string& line : transcript) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string ports = line.substr(prefix.size());
    const size_t comma = ports.find(',');
    if (comma != std::string::npos && decimal(ports.substr(0, comma)) &&
        decimal(ports.substr(comma + 1))) {
      line = kPortMask;
    }
  }
  return transcript;
}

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

}  // namespace varnel::test
