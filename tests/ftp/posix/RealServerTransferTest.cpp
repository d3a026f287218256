#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "support/ExceptionCheck.h"
#include "support/LoopbackAddress.h"
#include "support/LoopbackPeer.h"
#include "support/TemporaryDirectory.h"
#include "support/TestBytes.h"
#include "support/TestLabels.h"
#include "support/TestSystem.h"
#include "support/posix/RealFtpServer.h"
#include "varnel/ftp/IdFTP.h"
#include "varnel/runtime/MemoryStream.h"
#include "varnel/runtime/StringList.h"

namespace varnel {
namespace {

using test::RealFtpServer;
using TLines = std::vector<std::string>;

// Bound on every reply and data connection the client waits for.
constexpr int32_t kBoundMs = 10000;

// Where two byte strings first differ, or "equal".
std::string FirstDifference(const std::string& actual, const std::string& expected) {
  const auto mismatch =
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  if (mismatch.first == actual.end() && mismatch.second == expected.end()) return "equal";
  return "differ at byte " + std::to_string(mismatch.first - actual.begin()) + " of " +
         std::to_string(actual.size()) + " (expected " + std::to_string(expected.size()) + ")";
}

// The last blank-separated word of each line, sorted: the names in an "ls -l" style listing.
TLines SortedNames(const TStringList& lines) {
  TLines names;
  for (const std::string& line : lines) names.push_back(line.substr(line.rfind(' ') + 1));
  std::sort(names.begin(), names.end());
  return names;
}

// True for "EPRT |2|::1|P|" with P a port number (1 to 65535) in decimal.
bool AnnouncesLoopbackPort(const std::string& line) {
  const std::string head = "EPRT |2|::1|";
  if (line.size() < head.size() + 2 || line.compare(0, head.size(), head) != 0 ||
      line.back() != '|') {
    return false;
  }
  const std::string port = line.substr(head.size(), line.size() - head.size() - 1);
  return port.size() <= 5 && port[0] != '0' &&
         port.find_first_not_of("0123456789") == std::string::npos && std::stoi(port) <= 65535;
}

// Plain FTP, or explicit TLS with the server at its highest version (1.3) or capped at 1.2.
enum class Security { Plain, Tls13, Tls12 };
// The server's kind, passive mode or not, the security, and the family of the server's address.
using Mode = std::tuple<RealFtpServer::Kind, bool, Security, TIdIPVersion>;

// The certificates every TLS server of the suite presents, and the CA the client trusts.
test::TestCertificates& Certificates() {
  static test::TestCertificates certificates;
  return certificates;
}

test::ServerTls TlsFor(Security security) {
  if (security == Security::Plain) return test::ServerTls();
  test::ServerTls tls(Certificates());
  if (security == Security::Tls12) tls.AtMostTls12();
  return tls;
}

// A real server of the parameter's kind serving a folder of test files, and an anonymous client
// logged in to it in the parameter's mode, over TLS when the parameter says so, on port 21 of a
// random 127.x.y.z or of ::1. Every test leaves the process with the descriptors it found, and over
// TLS every data connection has resumed the control connection's session with the protocol asked
// for. In plain FTP on IPv6 the control connection's commands are recorded: every transfer command
// must follow its own EPSV (passive) or EPRT naming ::1 (active), and no PASV or PORT, which carry
// IPv4 alone, may be sent (vsftpd would answer PASV on IPv6 with 227 and 0,0,0,0, and the
// transfer would still work, since the client connects to the control connection's peer).
class RealServerTransfer : public testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    DescriptorsBefore_ = test::OpenDescriptorCount();
    Root_.WriteFile("empty.bin", "");
    Root_.WriteFile("one.bin", "\n");
    Root_.WriteFile("big.bin", Big_);
    Root_.WriteFile("dir/a.txt", "a");
    Root_.WriteFile("dir/b.txt", "bb");
    Root_.MakeFolder("empty");
    Server_ = std::make_unique<RealFtpServer>(std::get<0>(GetParam()), Root_.Path(),
                                              TlsFor(Security_), IPVersion_);
    Ftp_.SetHost(Server_->Address());
    if (RecordsCommands()) {
      Ftp_.SetIntercept(&Control_);
      Ftp_.SetInterceptEnabled(true);
    }
    if (Security_ != Security::Plain) {
      Ftp_.SetTLSMode(TIdFTPTLSMode::Required);
      Ftp_.SetCAFile(Certificates().CaFile());
    }
    Ftp_.SetUser("anonymous");
    Ftp_.SetPassword("varnel@example.local");
    Ftp_.SetPassive(std::get<1>(GetParam()));
    Ftp_.SetReplyTimeout(kBoundMs);
    Ftp_.SetTransferTimeout(kBoundMs);
    Ftp_.ConnectAndLogin(true);
  }

  void TearDown() override {
    Ftp_.LogOut();
    if (RecordsCommands()) CheckDataCommands();
    if (HasFailure()) ADD_FAILURE() << "server log:\n" << Server_->Log();
    Server_.reset();
    EXPECT_EQ(test::OpenDescriptorCount(), DescriptorsBefore_) << "a descriptor leaked";
  }

  std::string Retrieve(const std::string& name) {
    TMemoryStream destination;
    Ftp_.Retrieve(name, destination);
    EXPECT_EQ(Ftp_.DataConnection(), nullptr);
    CheckDataTls();
    return test::StreamBytes(destination);
  }

  void CheckDataTls() {
    if (Security_ == Security::Plain) {
      EXPECT_EQ(Ftp_.DataProtocol(), "");
      return;
    }
    // pure-ftpd issues no session ticket at TLS 1.3, so it has nothing to resume (and does not
    // ask for it); every other server here resumes every data connection.
    const bool noTickets =
        std::get<0>(GetParam()) == RealFtpServer::Kind::PureFtpd && Security_ == Security::Tls13;
    EXPECT_EQ(Ftp_.DataSessionReused(), !noTickets);
    EXPECT_EQ(Ftp_.DataProtocol(), Security_ == Security::Tls12 ? "TLSv1.2" : "TLSv1.3");
  }

  // The data connection commands and the transfer commands sent, in order, each as a pair of its
  // announcement (an EPRT's port written "P") and the transfer command, compared whole with what
  // the transfer commands alone call for.
  void CheckDataCommands() {
    std::string sent;
    for (const std::string& chunk : Control_.SentChunks) sent += chunk;
    const std::string announcement = std::get<1>(GetParam()) ? "EPSV" : "EPRT |2|::1|P|";
    TLines announcedTransfers;
    TLines expected;
    for (size_t start = 0, end; (end = sent.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
      const std::string line = sent.substr(start, end - start);
      // Verbs are matched in any case: the client sends "retr" and "list", but "EPSV".
      std::string verb = line.substr(0, line.find(' '));
      for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (verb == "EPSV" || verb == "PASV" || verb == "PORT" || verb == "EPRT") {
        announcedTransfers.push_back(AnnouncesLoopbackPort(line) ? "EPRT |2|::1|P|" : line);
      } else if (verb == "RETR" || verb == "LIST" || verb == "NLST") {
        announcedTransfers.push_back(line);
        expected.insert(expected.end(), {announcement, line});
      }
    }
    EXPECT_FALSE(expected.empty()) << sent;
    EXPECT_EQ(announcedTransfers, expected) << sent;
  }

  bool RecordsCommands() const {
    return IPVersion_ == TIdIPVersion::IPv6 && Security_ == Security::Plain;
  }

  const std::string Big_ = test::RandomBytes(3 * 1024 * 1024 + 123, 20240531);
  const Security Security_ = std::get<2>(GetParam());
  const TIdIPVersion IPVersion_ = std::get<3>(GetParam());
  // What the control connection sends, when RecordsCommands(); declared before the client, so that
  // it outlives the client's use of it.
  test::RecordingIntercept Control_;
  TIdFTP Ftp_;

 private:
  int DescriptorsBefore_ = 0;
  test::TemporaryDirectory Root_;
  std::unique_ptr<RealFtpServer> Server_;
};

// Each starts a real server; those on ::1 take turns for its one port 21.
VARNEL_TEST_LABELS("*/RealServerTransfer.*", "server");
VARNEL_TEST_LABELS("IPv6/RealServerTransfer.*", "ipv6");

TEST_P(RealServerTransfer, RetrievesFilesByteForByte) {
  EXPECT_EQ(Retrieve("empty.bin"), "");
  EXPECT_EQ(Retrieve("one.bin"), "\n");
  EXPECT_EQ(FirstDifference(Retrieve("big.bin"), Big_), "equal");
}

TEST_P(RealServerTransfer, ListsAFolderAndAnEmptyOne) {
  Ftp_.SetTransferType(TIdFTPTransferType::ftASCII);
  Ftp_.ChangeDirectory("dir");
  TStringList lines;
  Ftp_.ListDirectory(lines, "", true);
  CheckDataTls();
  EXPECT_EQ(lines.Count(), 2);
  EXPECT_EQ(SortedNames(lines), (TLines{"a.txt", "b.txt"}));

  Ftp_.ChangeDirectory("/empty");
  Ftp_.ListDirectory(lines, "", true);
  EXPECT_EQ(lines.Count(), 0);
  EXPECT_EQ(Ftp_.DataConnection(), nullptr);
}

TEST_P(RealServerTransfer, MissingFileFailsWith550AndTheSessionGoesOn) {
  TMemoryStream destination;
  // The text after the code is each server's own.
  const std::string outcome = test::Raised([&] { Ftp_.Retrieve("missing.bin", destination); });
  EXPECT_EQ(outcome.substr(0, 32), "EIdProtocolReplyError(550): 550 ") << outcome;
  EXPECT_EQ(Ftp_.DataConnection(), nullptr);
  EXPECT_TRUE(Ftp_.IsConnected());
  EXPECT_EQ(Retrieve("one.bin"), "\n");
}

// "VsftpdActive", "ProftpdPassiveTls12", ...
std::string ModeName(const testing::TestParamInfo<Mode>& mode) {
  std::string name;
  for (const char c : std::string(RealFtpServer::NameOf(std::get<0>(mode.param)))) {
    if (c == '-') continue;
    name += name.empty() ? static_cast<char>(c - 'a' + 'A') : c;
  }
  name += std::get<1>(mode.param) ? "Passive" : "Active";
  const Security security = std::get<2>(mode.param);
  return name + (security == Security::Tls13   ? "Tls13"
                 : security == Security::Tls12 ? "Tls12"
                                               : "");
}

INSTANTIATE_TEST_SUITE_P(
    KindsAndModes, RealServerTransfer,
    testing::Combine(testing::Values(RealFtpServer::Kind::Vsftpd, RealFtpServer::Kind::Pyftpdlib,
                                     RealFtpServer::Kind::Proftpd, RealFtpServer::Kind::PureFtpd),
                     testing::Bool(),
                     testing::Values(Security::Plain, Security::Tls13, Security::Tls12),
                     testing::Values(TIdIPVersion::IPv4)),
    ModeName);

// The same on ::1: EPSV for passive mode, EPRT for active, in plain FTP and over TLS (the server's
// certificate names ::1).
INSTANTIATE_TEST_SUITE_P(
    IPv6, RealServerTransfer,
    testing::Combine(testing::Values(RealFtpServer::Kind::Vsftpd, RealFtpServer::Kind::Pyftpdlib,
                                     RealFtpServer::Kind::Proftpd, RealFtpServer::Kind::PureFtpd),
                     testing::Bool(), testing::Values(Security::Plain, Security::Tls13),
                     testing::Values(TIdIPVersion::IPv6)),
    ModeName);

}  // namespace
}  // namespace varnel
