// The table's real-server cases (tool/VarnelToolCases.h): the tool against vsftpd and pyftpdlib on
// port 21 of a loopback address of the test's own, serving the table's files. Linux programs both,
// so these run on Linux only; the Windows build meets them through scripts/windows-e2e.sh.

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/posix/RealFtpServer.h"
#include "support/TemporaryDirectory.h"
#include "support/TestLabels.h"
#include "support/ToolCase.h"
#include "support/ToolCommand.h"
#include "tool/VarnelToolCases.h"

namespace varnel::test {
namespace {

VARNEL_TEST_LABELS("*/VarnelRealServer.*", "slow server");

struct RealCase {
  RealFtpServer::Kind server;
  // The case's place in the table.
  std::size_t place;
};

// One server of each kind for the whole suite, started when a case first needs it: a run of the
// whole table (memcheck, Wine) then starts two servers, not one per case.
class VarnelRealServer : public ::testing::TestWithParam<RealCase> {
 protected:
  static void TearDownTestSuite() {
    Servers_.clear();
    Root_.reset();
  }

  static RealFtpServer& Server(RealFtpServer::Kind kind) {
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
    std::unique_ptr<RealFtpServer>& server = Servers_[kind];
    if (!server) server = std::make_unique<RealFtpServer>(kind, Root_->Path());
    return *server;
  }

 private:
  static inline std::unique_ptr<TemporaryDirectory> Root_;
  static inline std::map<RealFtpServer::Kind, std::unique_ptr<RealFtpServer>> Servers_;
};

TEST_P(VarnelRealServer, Run) {
  const ToolCase& c = VarnelToolCases()[GetParam().place];
  RealFtpServer& server = Server(GetParam().server);
  const PlayedCase played = RunCase(ToolCommand::FromEnvironment(), c, server.Address(), {},
                                    {.user = server.User(), .password = server.Password()});
  SCOPED_TRACE(server.Name());
  Check(c, played);
  if (HasFailure()) ADD_FAILURE() << "server log:\n" << server.Log();
}

std::vector<RealCase> RealCases() {
  std::vector<RealCase> cases;
  for (const auto kind : {RealFtpServer::Kind::Vsftpd, RealFtpServer::Kind::Pyftpdlib}) {
    for (std::size_t i = 0; i < VarnelToolCases().size(); ++i) {
      if (VarnelToolCases()[i].peer == ToolPeer::Real) cases.push_back({kind, i});
    }
  }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<RealCase>& realCase) {
  const RealCase& c = realCase.param;
  return (c.server == RealFtpServer::Kind::Vsftpd ? "Vsftpd" : "Pyftpdlib") +
         TestName(VarnelToolCases()[c.place]);
}

INSTANTIATE_TEST_SUITE_P(Table, VarnelRealServer, ::testing::ValuesIn(RealCases()), CaseName);

}  // namespace
}  // namespace varnel::test
