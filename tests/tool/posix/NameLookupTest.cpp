// The built tool on a host name, with the system's name sources replaced for the run alone: the
// tool runs in a mount namespace of its own (unshare --mount) where a file of the test's is
// bind-mounted over /etc/hosts or /etc/resolv.conf. Every address a name gives is tried in turn,
// and the lookup itself is bounded by TIMEOUT, however long the resolver would wait.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/LoopbackAddress.h"
#include "support/Port21Script.h"
#include "support/PortLine.h"
#include "support/RefusingAddress.h"
#include "support/ScriptedFtpServer.h"
#include "support/TemporaryDirectory.h"
#include "support/TestLabels.h"
#include "support/ToolCommand.h"
#include "support/ToolMessages.h"
#include "support/ToolRunner.h"

namespace varnel::test {
namespace {

constexpr const char* kUnshare = "/usr/bin/unshare";

// Bind-mounts its first argument over its second, then runs the rest of its arguments.
constexpr const char* kMountThenRun =
    "mount --bind \"$1\" \"$2\" || exit 97\n"
    "shift 2\n"
    "exec \"$@\"\n";

// Runs the tool with `arguments` where the file `replacement` stands in for `systemFile`.
ToolRun RunWithFileReplaced(const TemporaryDirectory& folder, const std::string& replacement,
                            const std::string& systemFile, std::vector<std::string> arguments,
                            const ToolOptions& options) {
  std::vector<std::string> words = {
      "--mount",   "/bin/sh",  folder.WriteFile("mount-then-run.sh", kMountThenRun),
      replacement, systemFile, ToolCommand::FromEnvironment().Program()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return RunTool(kUnshare, words, options);
}

// A UDP socket on port 53 of a loopback address of its own that takes every query and answers
// none, as a name server that has gone silent does.
class SilentNameServer {
 public:
  SilentNameServer() {
    Socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int attempt = 0; attempt < 20 && Address_.empty(); ++attempt) {
      const std::string address = RandomLoopbackAddress();
      sockaddr_in bound{};
      bound.sin_family = AF_INET;
      bound.sin_port = htons(53);
      inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
      if (bind(Socket_, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) == 0) {
        Address_ = address;
      }
    }
  }
  ~SilentNameServer() { close(Socket_); }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;
  const std::string& Address() const { return Address_; }

 private:
  int Socket_ = -1;
  std::string Address_;
};

// The loopback address beside `address` (the last part one up or down), so that the two share
// their first three parts and the resolver keeps them in the order the hosts file gives them.
std::string Neighbour(const std::string& address) {
  const size_t dot = address.rfind('.');
  const int last = std::stoi(address.substr(dot + 1));
  return address.substr(0, dot + 1) + std::to_string(last < 200 ? last + 1 : last - 1);
}

// Each run starts the tool in a namespace of its own.
VARNEL_TEST_LABELS("VarnelNameLookup.*", "slow");
VARNEL_TEST_LABELS("VarnelNameLookup.*IPv6*", "ipv6");

// Runs the tool on ftp://NAME/x where the hosts file says `hosts` (NAME standing for `name`) and
// checks that `server`, started, served it the file; `eprt` when the tool reached it over IPv6.
void ExpectHelloThroughName(ScriptedFtpServer& server, const std::string& name,
                            const std::string& hostsLines, bool eprt = false) {
  TemporaryDirectory folder;
  const std::string hosts = folder.WriteFile("hosts", "127.0.0.1 localhost\n" + hostsLines);
  ToolOptions options;
  options.boundMs = 10000;
  const ToolRun run =
      RunWithFileReplaced(folder, hosts, "/etc/hosts", {"-url", "ftp://" + name + "/x"}, options);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kHello);
  std::vector<std::string> expected = server.Expected();
  if (eprt) std::replace(expected.begin(), expected.end(), kPortMask, kEprtMask);
  EXPECT_EQ(MaskPortLines(server.Transcript()), expected);
}

TEST(VarnelNameLookup, EveryAddressOfANameIsTriedInTurn) {
  if (access(kUnshare, X_OK) != 0) GTEST_SKIP() << "no " << kUnshare;
  socketapi::TSocket listener = socketapi::kNoSocket;
  const std::string serving = ClaimLoopbackPort21(listener);
  ScriptedFtpServer server(listener);
  RetrieveHello(server);
  const RefusingAddress refusing(21, Neighbour(serving));
  server.Start();
  const std::string name = "two.varnel.test";
  // The refusing address first: only a client that goes on to the next address reaches the server.
  ExpectHelloThroughName(server, name,
                         refusing.Address() + " " + name + "\n" + serving + " " + name + "\n");
}

// The resolver puts ::1 before an IPv4 loopback address (its precedence is higher), and the tool
// goes on from the refused IPv6 address to the IPv4 one that serves.
TEST(VarnelNameLookup, ARefusedIPv6AddressGivesWayToTheNamesIPv4One) {
  if (access(kUnshare, X_OK) != 0) GTEST_SKIP() << "no " << kUnshare;
  const RefusingAddress refusing(21, kIPv6Loopback);
  socketapi::TSocket listener = socketapi::kNoSocket;
  const std::string serving = ClaimLoopbackPort21(listener);
  ScriptedFtpServer server(listener);
  RetrieveHello(server);
  server.Start();
  const std::string name = "mixed.varnel.test";
  ExpectHelloThroughName(server, name,
                         serving + " " + name + "\n" + refusing.Address() + " " + name + "\n");
}

// A name with an IPv6 address alone is reached on it.
TEST(VarnelNameLookup, ANameOfAnIPv6AddressAloneIsReachedOverIPv6) {
  if (access(kUnshare, X_OK) != 0) GTEST_SKIP() << "no " << kUnshare;
  ScriptedFtpServer server(ClaimPort21(kIPv6Loopback));
  RetrieveHello(server);
  server.Start();
  const std::string name = "six.varnel.test";
  ExpectHelloThroughName(server, name, kIPv6Loopback + " " + name + "\n", true);
}

TEST(VarnelNameLookup, ALookupThatIsNeverAnsweredEndsAtTheConnectBound) {
  if (access(kUnshare, X_OK) != 0) GTEST_SKIP() << "no " << kUnshare;
  const SilentNameServer nameServer;
  ASSERT_FALSE(nameServer.Address().empty());
  TemporaryDirectory folder;
  // The resolver alone would wait 5 s twice.
  const std::string resolvConf = folder.WriteFile(
      "resolv.conf", "nameserver " + nameServer.Address() + "\noptions timeout:5 attempts:2\n");
  const std::string url = "ftp://silent.varnel.test/x";
  ToolOptions options;
  // Well past TIMEOUT=1, well short of the resolver's own 10 s.
  options.boundMs = 4000;
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run = RunWithFileReplaced(
      folder, resolvConf, "/etc/resolv.conf",
      {"-i", folder.WriteFile("settings.ini", "[VARNEL]\r\nTIMEOUT=1\r\n"), "-url", url}, options);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  EXPECT_FALSE(run.timedOut) << "the lookup outlasted TIMEOUT";
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, ErrorLines(kConnectFailed, url));
  EXPECT_GE(elapsed, 900);
}

}  // namespace
}  // namespace varnel::test
