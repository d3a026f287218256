// The real FTP servers' fixture checked on its own, so that a machine that cannot run them shows
// up here by name instead of as a failure of the tests that use them. The servers are programs of
// the Linux side, which a Windows test program cannot start.

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/PortLine.h"
#include "support/TemporaryDirectory.h"
#include "support/TestLabels.h"
#include "support/posix/RealFtpServer.h"
#include "support/tests/RawConnection.h"

namespace varnel::test {
namespace {

VARNEL_TEST_LABELS("RealFtpServer.*", "server");

TEST(RealFtpServer, EachKindServesAFileToAnonymousInPassiveAndToTheUserInActiveMode) {
  TemporaryDirectory root;
  root.WriteFile("pub/one.bin", "Z");
  for (const auto kind : {RealFtpServer::Kind::Vsftpd, RealFtpServer::Kind::Pyftpdlib,
                          RealFtpServer::Kind::Proftpd, RealFtpServer::Kind::PureFtpd}) {
    RealFtpServer server(kind, root.Path());
    // pure-ftpd logs an anonymous user in at USER, and still answers PASS with 230.
    const std::string anonymousUser = kind == RealFtpServer::Kind::PureFtpd ? "230" : "331";
    SCOPED_TRACE(server.Name());
    std::vector<std::string> replies;
    {
      RawConnection control(server.Address(), 21);
      replies.push_back(control.ReadReply().substr(0, 3));
      control.Write("USER anonymous");
      replies.push_back(control.ReadReply().substr(0, 3));
      control.Write("PASS x@example.local");
      replies.push_back(control.ReadReply().substr(0, 3));
      control.Write("TYPE I");
      replies.push_back(control.ReadReply().substr(0, 3));
      control.Write("PASV");
      const std::string passive = control.ReadReply();
      replies.push_back(passive.substr(0, 3));
      std::string address;
      int port = 0;
      ParsePassive(passive, address, port);
      {
        // Closed once read, as a client does: proftpd sends 226 only then (or after 10 s).
        RawConnection data(address, port);
        control.Write("RETR /pub/one.bin");
        replies.push_back(control.ReadReply().substr(0, 1));
        replies.push_back(data.ReadAll());
      }
      replies.push_back(control.ReadReply().substr(0, 3));
    }
    {
      RawConnection control(server.Address(), 21);
      replies.push_back(control.ReadReply().substr(0, 3));
      control.Write("USER " + server.User());
      replies.push_back(control.ReadReply().substr(0, 3));
      control.Write("PASS " + server.Password());
      replies.push_back(control.ReadReply().substr(0, 3));
      const TSocket listener = ListenOnClientAddress();
      control.Write("PORT " + PortFields("127.0.0.1", BoundPort(listener)));
      replies.push_back(control.ReadReply().substr(0, 3));
      control.Write("RETR pub/one.bin");
      const TSocket accepted = AcceptBounded(listener);
      socketapi::Close(listener);
      {
        RawConnection data(accepted);
        // vsftpd, proftpd and pure-ftpd answer 150, pyftpdlib 125.
        replies.push_back(control.ReadReply().substr(0, 1));
        replies.push_back(data.ReadAll());
      }
      replies.push_back(control.ReadReply().substr(0, 3));
      control.Write("QUIT");
      replies.push_back(control.ReadReply().substr(0, 3));
    }
    EXPECT_EQ(replies,
              (std::vector<std::string>{"220", anonymousUser, "230", "200", "227", "1", "Z", "226",
                                        "220", "331", "230", "200", "1", "Z", "226", "221"}))
        << server.Log();
  }
}

}  // namespace
}  // namespace varnel::test
