// The built tool with a host written as a dotted address with leading zeros: the address the
// socket layer accepts is the address it connects to.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/Port21Script.h"
#include "support/ScriptedFtpServer.h"
#include "support/ToolRunner.h"

namespace varnel::test {
namespace {

constexpr const char* kTool = VARNEL_TOOL_PATH;
constexpr int kClaimAttempts = 32;

// Every part of a dotted address written with three digits: "127.1.20.5" is "127.001.020.005".
std::string WithLeadingZeros(const std::string& address) {
  std::string written, part;
  for (const char c : address + ".") {
    if (c != '.') {
      part += c;
      continue;
    }
    if (!written.empty()) written += '.';
    written += std::string(3 - part.size(), '0') + part;
    part.clear();
  }
  return written;
}

TEST(VarnelHostAddress, DottedAddressWithLeadingZerosReachesTheServerThere) {
  // A server whose address has a part below 100, so that writing it with three digits inserts at
  // least one zero.
  std::unique_ptr<Port21Server> peer;
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    peer = std::make_unique<Port21Server>();
    if (WithLeadingZeros(peer->Address) != peer->Address) break;
  }
  const std::string host = WithLeadingZeros(peer->Address);
  ASSERT_NE(host, peer->Address);
  RetrieveHello(*peer->Server);
  peer->Server->Start();
  const ToolRun run = RunTool(kTool, {"-url", "ftp://" + host + "/x"});
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, kHello);
  EXPECT_EQ(MaskPortLines(peer->Server->Transcript()), peer->Server->Expected());
}

}  // namespace
}  // namespace varnel::test
