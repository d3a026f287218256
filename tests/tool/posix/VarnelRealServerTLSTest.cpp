// The tool over explicit TLS against the four real servers, each requiring TLS on the control and
// data connections (vsftpd and proftpd also requiring the data session to resume the control
// one's), at TLS 1.3 and capped at 1.2: active mode, as the tool always uses. Again on ::1
// ("ftp://[::1]/...", EPRT; certificates for IP ::1), at TLS 1.3.

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "support/TemporaryDirectory.h"
#include "support/TestBytes.h"
#include "support/TestLabels.h"
#include "support/ToolCase.h"
#include "support/ToolCommand.h"
#include "support/posix/RealFtpServer.h"

namespace varnel::test {
namespace {

VARNEL_TEST_LABELS("*/VarnelRealServerTLS.*", "slow server");
// They serve on ::1, which has one port 21: ctest runs them one at a time.
VARNEL_TEST_LABELS("IPv6/VarnelRealServerTLS.*", "ipv6");

// The server's kind, whether it is capped at TLS 1.2, and the family of its address.
using Variant = std::tuple<RealFtpServer::Kind, bool, TIdIPVersion>;

class VarnelRealServerTLS : public ::testing::TestWithParam<Variant> {};

TEST_P(VarnelRealServerTLS, FetchesAFileAndAListingByteForByte) {
  const auto [kind, capped, ipVersion] = GetParam();
  TestCertificates certificates;
  TemporaryDirectory root;
  const std::string bytes = RandomBytes(300001, 18);
  root.WriteFile("pub/r.bin", bytes);
  root.WriteFile("pub/a.txt", "a");
  ServerTls tls(certificates);
  if (capped) tls.AtMostTls12();
  RealFtpServer server(kind, root.Path(), tls, ipVersion);
  const std::string settings =
      "[VARNEL]\r\nTLS=REQUIRED\r\nCAFILE=" + certificates.CaFile() + "\r\nTIMEOUT=20\r\n";
  const ToolCase cases[] = {
      {.name = "file", .out = Base64Line(bytes), .path = "/pub/r.bin", .settings = settings},
      {.name = "listing", .path = "/pub/", .settings = settings, .listed = {"a.txt", "r.bin"}},
  };
  for (const ToolCase& c : cases) {
    Check(c, RunCase(ToolCommand::FromEnvironment(), c, server.Address(), {}));
  }
  const std::string log = server.Log();
  if (kind == RealFtpServer::Kind::Vsftpd) {
    // vsftpd logs each reply quoted: a data connection that did not resume would read
    // "522 SSL connection failed: session reuse required".
    EXPECT_EQ(log.find("\"522 "), std::string::npos) << log;
    EXPECT_NE(log.find("OK DOWNLOAD"), std::string::npos) << log;
  }
  if (HasFailure()) ADD_FAILURE() << "server log:\n" << log;
}

std::string VariantName(const ::testing::TestParamInfo<Variant>& variant) {
  std::string name;
  for (const char c : std::string(RealFtpServer::NameOf(std::get<0>(variant.param)))) {
    if (c != '-') name += name.empty() ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return name + (std::get<1>(variant.param) ? "Tls12" : "Tls13");
}

INSTANTIATE_TEST_SUITE_P(Kinds, VarnelRealServerTLS,
                         ::testing::Combine(::testing::Values(RealFtpServer::Kind::Vsftpd,
                                                              RealFtpServer::Kind::Pyftpdlib,
                                                              RealFtpServer::Kind::Proftpd,
                                                              RealFtpServer::Kind::PureFtpd),
                                            ::testing::Bool(),
                                            ::testing::Values(TIdIPVersion::IPv4)),
                         VariantName);

INSTANTIATE_TEST_SUITE_P(IPv6, VarnelRealServerTLS,
                         ::testing::Combine(::testing::Values(RealFtpServer::Kind::Vsftpd,
                                                              RealFtpServer::Kind::Pyftpdlib,
                                                              RealFtpServer::Kind::Proftpd,
                                                              RealFtpServer::Kind::PureFtpd),
                                            ::testing::Values(false),
                                            ::testing::Values(TIdIPVersion::IPv6)),
                         VariantName);

}  // namespace
}  // namespace varnel::test
