// The table's real-server cases (tool/VarnelToolCases.h): the tool against vsftpd and pyftpdlib on
// port 21 of a loopback address of the test's own, serving the table's files, and against all four
// servers on port 21 of ::1 ("ftp://[::1]/..."), where the tool announces its data port with EPRT.
// Linux programs all, so these run on Linux only; the Windows build meets the IPv4 ones through
// scripts/windows-e2e.sh.

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/TemporaryDirectory.h"
#include "support/TestLabels.h"
#include "support/ToolCase.h"
#include "support/ToolCommand.h"
#include "support/posix/RealFtpServer.h"
#include "tool/VarnelToolCases.h"

namespace varnel::test {
namespace {

VARNEL_TEST_LABELS("*/VarnelRealServer.*", "slow server");
// They serve on ::1, which has one port 21: ctest runs them one at a time.
VARNEL_TEST_LABELS("IPv6/VarnelRealServer.*", "ipv6");

struct RealCase {
  RealFtpServer::Kind server;
  // The case's place in the table.
  std::size_t place;
  TIdIPVersion ipVersion = TIdIPVersion::IPv4;
};

// One server of each kind and family for the whole suite, started when a case first needs it: a
// run of the whole table (memcheck, Wine) then starts one server per kind and family, not one per
// case (on IPv6 one at a time).
class VarnelRealServer : public ::testing::TestWithParam<RealCase> {
 protected:
  static void TearDownTestSuite() {
    Servers_.clear();
    Root_.reset();
  }

  static RealFtpServer& Server(RealFtpServer::Kind kind, TIdIPVersion ipVersion) {
    if (!Root_) {
      Root_ = std::make_unique<TemporaryDirectory>();
      for (const ServedFile& file : ServedFiles()) {
        if (!file.path.empty() && file.path.back() == '/') {
          Root_->MakeFolder(file.path);
        } else {
          Root_->WriteFile(file.path, file.bytes);
        }
      }
    }
    std::unique_ptr<RealFtpServer>& server = Servers_[{kind, ipVersion}];
    if (!server && ipVersion == TIdIPVersion::IPv6) {
      // ::1 has one port 21: a run of the whole table (memcheck, Wine) ends one kind's server
      // there before it starts the next.
      for (auto& [key, other] : Servers_) {
        if (key.second == TIdIPVersion::IPv6) other.reset();
      }
    }
    if (!server) {
      server = std::make_unique<RealFtpServer>(kind, Root_->Path(), ServerTls(), ipVersion);
    }
    return *server;
  }

 private:
  static inline std::unique_ptr<TemporaryDirectory> Root_;
  static inline std::map<std::pair<RealFtpServer::Kind, TIdIPVersion>,
                         std::unique_ptr<RealFtpServer>>
      Servers_;
};

TEST_P(VarnelRealServer, Run) {
  const ToolCase& c = VarnelToolCases()[GetParam().place];
  RealFtpServer& server = Server(GetParam().server, GetParam().ipVersion);
  const PlayedCase played = RunCase(ToolCommand::FromEnvironment(), c, server.Address(), {},
                                    {.user = server.User(), .password = server.Password()});
  SCOPED_TRACE(server.Name());
  Check(c, played);
  if (HasFailure()) ADD_FAILURE() << "server log:\n" << server.Log();
}

std::vector<RealCase> RealCases(const std::vector<RealFtpServer::Kind>& kinds,
                                TIdIPVersion ipVersion) {
  std::vector<RealCase> cases;
  for (const auto kind : kinds) {
    for (std::size_t i = 0; i < VarnelToolCases().size(); ++i) {
      if (VarnelToolCases()[i].peer == ToolPeer::Real) cases.push_back({kind, i, ipVersion});
    }
  }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<RealCase>& realCase) {
  const RealCase& c = realCase.param;
  std::string server;
  for (const char letter : std::string(RealFtpServer::NameOf(c.server))) {
    if (letter == '-') continue;
    server += server.empty() ? static_cast<char>(letter - 'a' + 'A') : letter;
  }
  return server + TestName(VarnelToolCases()[c.place]);
}

INSTANTIATE_TEST_SUITE_P(Table, VarnelRealServer,
                         ::testing::ValuesIn(RealCases({RealFtpServer::Kind::Vsftpd,
                                                        RealFtpServer::Kind::Pyftpdlib},
                                                       TIdIPVersion::IPv4)),
                         CaseName);

// The whole table again on ::1, with proftpd and pure-ftpd as well; pure-ftpd connects for the
// tool's data from [::1]:2, a privileged port of the server's address like vsftpd's 20.
INSTANTIATE_TEST_SUITE_P(
    IPv6, VarnelRealServer,
    ::testing::ValuesIn(RealCases({RealFtpServer::Kind::Vsftpd, RealFtpServer::Kind::Pyftpdlib,
                                   RealFtpServer::Kind::Proftpd, RealFtpServer::Kind::PureFtpd},
                                  TIdIPVersion::IPv6)),
    CaseName);

}  // namespace
}  // namespace varnel::test
