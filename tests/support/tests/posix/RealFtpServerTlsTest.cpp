// The test PKI and the real FTP servers that require explicit TLS, checked on their own with the
// openssl command as the TLS client, so that a server that does not require TLS, presents another
// certificate or accepts another protocol version shows up here by name instead of as a failure of
// the client's tests.

#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "support/TemporaryDirectory.h"
#include "support/TestLabels.h"
#include "support/ToolRunner.h"
#include "support/posix/RealFtpServer.h"
#include "support/posix/TestCertificates.h"
#include "support/tests/RawConnection.h"

namespace varnel::test {
namespace {

VARNEL_TEST_LABELS("*RealFtpServerTls*", "server");
// About ten runs of the openssl command.
VARNEL_TEST_LABELS("TestCertificates.*", "slow");

constexpr const char* kOpenssl = "/usr/bin/openssl";
using CertificateKind = TestCertificates::Kind;

// What `openssl verify` says of the certificate of `kind` for 127.5.6.7, trusting the test CA alone
// and checking the address: "OK", or the reason of its first error.
std::string VerifyOutcome(TestCertificates& pki, CertificateKind kind) {
  const ToolRun run =
      RunTool(kOpenssl, {"verify", "-CAfile", pki.CaFile(), "-verify_ip", "127.5.6.7",
                         pki.ServerFor("127.5.6.7", kind).certificate});
  const std::string text = run.out + run.err;
  if (run.exitCode == 0 && text.find(": OK\n") != std::string::npos) return "OK";
  const std::size_t reason = text.find("lookup: ");
  if (reason == std::string::npos) return "exit " + std::to_string(run.exitCode) + ": " + text;
  return text.substr(reason + 8, text.find('\n', reason) - reason - 8);
}

TEST(TestCertificates, EachKindVerifiesOrFailsForItsOwnReasonAndGoesWithTheFixture) {
  std::string folder;
  {
    TestCertificates pki;
    folder = pki.Folder();
    EXPECT_EQ(VerifyOutcome(pki, CertificateKind::Valid), "OK");
    EXPECT_EQ(VerifyOutcome(pki, CertificateKind::OtherAddress), "IP address mismatch");
    EXPECT_EQ(VerifyOutcome(pki, CertificateKind::Expired), "certificate has expired");
    EXPECT_EQ(VerifyOutcome(pki, CertificateKind::SelfSigned), "self-signed certificate");
    // Asked again, the same files.
    EXPECT_EQ(&pki.ServerFor("127.5.6.7"), &pki.ServerFor("127.5.6.7", CertificateKind::Valid));
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// What `openssl s_client` makes of an explicit TLS handshake with `server` (AUTH TLS, then the
// handshake, verifying the certificate and the address against the test CA alone): the protocol
// version and the verification ("TLSv1.3 OK"), or its exit code and the verify error (else all it
// said).
std::string HandshakeOutcome(const RealFtpServer& server, const TestCertificates& pki) {
  const std::string address = server.Address();
  ToolOptions options;
  options.boundMs = 10000;
  const ToolRun run =
      RunTool(kOpenssl,
              {"s_client", "-brief", "-starttls", "ftp", "-connect", address + ":21", "-CAfile",
               pki.CaFile(), "-verify_ip", address, "-verify_return_error"},
              options);
  const std::string text = run.out + run.err;
  auto field = [&text](const std::string& name) {
    const std::size_t at = text.find(name + ": ");
    return at == std::string::npos
               ? std::string("?")
               : text.substr(at + name.size() + 2, text.find('\n', at) - at - name.size() - 2);
  };
  if (run.exitCode != 0) {
    const std::size_t error = text.find("verify error:");
    return "exit " + std::to_string(run.exitCode) + " " +
           (error == std::string::npos ? text : text.substr(error, text.find('\n', error) - error));
  }
  return field("Protocol version") + " " + field("Verification");
}

// The reply code that `server` gives to USER before AUTH TLS.
std::string PlainUserReply(const RealFtpServer& server) {
  RawConnection control(server.Address(), 21);
  control.ReadReply();
  control.Write("USER anonymous");
  return control.ReadReply().substr(0, 3);
}

// The reply each kind gives to USER before AUTH TLS.
std::string PlainUserCode(RealFtpServer::Kind kind) {
  switch (kind) {
    case RealFtpServer::Kind::Vsftpd:
      return "530";
    case RealFtpServer::Kind::Pyftpdlib:
    case RealFtpServer::Kind::Proftpd:
      return "550";
    case RealFtpServer::Kind::PureFtpd:
      return "421";
  }
  return "?";
}

// A kind, and whether it is capped at TLS 1.2.
using Variant = std::tuple<RealFtpServer::Kind, bool>;

class RealFtpServerTls : public testing::TestWithParam<Variant> {};

TEST_P(RealFtpServerTls, RefusesAPlainLoginAndShakesHandsAtItsHighestVersion) {
  const auto [kind, capped] = GetParam();
  TemporaryDirectory root;
  TestCertificates pki;
  ServerTls tls(pki);
  if (capped) tls.AtMostTls12();
  RealFtpServer server(kind, root.Path(), tls);
  EXPECT_EQ(PlainUserReply(server), PlainUserCode(kind)) << server.Log();
  EXPECT_EQ(HandshakeOutcome(server, pki), capped ? "TLSv1.2 OK" : "TLSv1.3 OK") << server.Log();
  if (kind == RealFtpServer::Kind::Vsftpd) {
    // The log a client's test reads for "522": the session's commands are in it.
    EXPECT_NE(server.Log().find("\"AUTH TLS\""), std::string::npos) << server.LogPath();
  }
}

// "VsftpdTls13", "PureFtpdTls12", ...
std::string VariantName(const testing::TestParamInfo<Variant>& variant) {
  std::string name;
  bool upper = true;
  for (const char c : std::string(RealFtpServer::NameOf(std::get<0>(variant.param)))) {
    if (c == '-') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return name + (std::get<1>(variant.param) ? "Tls12" : "Tls13");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RealFtpServerTls,
    testing::Combine(testing::Values(RealFtpServer::Kind::Vsftpd, RealFtpServer::Kind::Pyftpdlib,
                                     RealFtpServer::Kind::Proftpd, RealFtpServer::Kind::PureFtpd),
                     testing::Bool()),
    VariantName);

TEST(RealFtpServerTlsCertificate, AServerPresentsTheCertificateAskedForWhichTheClientRefuses) {
  TemporaryDirectory root;
  TestCertificates pki;
  const std::vector<std::pair<CertificateKind, std::string>> cases = {
      {CertificateKind::OtherAddress, "exit 1 verify error:num=64:IP address mismatch"},
      {CertificateKind::Expired, "exit 1 verify error:num=10:certificate has expired"},
      {CertificateKind::SelfSigned, "exit 1 verify error:num=18:self-signed certificate"}};
  for (const auto& [kind, outcome] : cases) {
    SCOPED_TRACE(TestCertificates::NameOf(kind));
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib, root.Path(),
                         ServerTls(pki).Presenting(kind));
    EXPECT_EQ(HandshakeOutcome(server, pki), outcome) << server.Log();
  }
}

}  // namespace
}  // namespace varnel::test
