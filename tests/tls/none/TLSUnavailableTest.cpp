#include <gtest/gtest.h>

#include "support/ExceptionCheck.h"
#include "support/LeakCheckedTest.h"
#include "support/LoopbackAddress.h"
#include "support/ScriptedFtpServer.h"
#include "varnel/ftp/IdFTP.h"
#include "varnel/tls/IdTLSContext.h"

namespace varnel {
namespace {

using TLSUnavailable = test::LeakCheckedTest;

// A build without TLS must fail a client that requires it before anything is sent: the server
// is never even connected to.
TEST_F(TLSUnavailable, RequiringTLSFailsBeforeConnecting) {
  EXPECT_FALSE(TIdTLSContext::Available());
  test::ScriptedFtpServer server(test::RandomLoopbackAddress(), 0);
  server.SetBounds({.acceptMs = 500, .stepMs = 500, .drainMs = 500});
  server.Send("220 ready\r\n").Start();
  TIdFTP ftp;
  ftp.SetHost(server.Address());
  ftp.SetPort(server.Port());
  ftp.SetTLSMode(TIdFTPTLSMode::Required);
  EXPECT_EQ(test::Raised([&] { ftp.ConnectAndLogin(TIdFTP::kAutoLogin); }),
            "EIdTLSUnavailable: TLS is not available in this build.");
  EXPECT_EQ(server.Errors(), "!! accept: no client connected within 500 ms");
}

}  // namespace
}  // namespace varnel
