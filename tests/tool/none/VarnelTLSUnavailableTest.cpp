#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ScriptedFtpServer.h"
#include "support/ToolCase.h"
#include "support/ToolCommand.h"
#include "support/ToolMessages.h"

namespace varnel::test {
namespace {

// A build without TLS cannot honour TLS=REQUIRED: the run ends with the connection message before
// it connects, so the password is never sent in the clear.
TEST(VarnelTLSUnavailable, RequiredFailsClosedWithoutConnecting) {
  const ToolCase c{.name = "TLS required",
                   .script = [](ScriptedFtpServer& s) { s.Send("220 Scripted server ready\r\n"); },
                   .out = ErrorLines(kConnectFailed),
                   .wire = false,
                   .settings = "[VARNEL]\r\nTLS=REQUIRED\r\n"};
  const PlayedCase played = Play(ToolCommand::FromEnvironment(), c, {},
                                 {.acceptMs = 500, .stepMs = 500, .drainMs = 500});
  Check(c, played);
  EXPECT_EQ(played.transcript, std::vector<std::string>{"!! accept: no client connected within 500 ms"});
}

}  // namespace
}  // namespace varnel::test
