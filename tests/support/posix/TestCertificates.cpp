#include "support/posix/TestCertificates.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/TemporaryDirectory.h"

namespace varnel::test {

namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";
// The address of the OtherAddress certificates: test servers run outside 127.0.0.0/16
// (RandomLoopbackAddress), so it never names one.
constexpr const char* kOtherAddress = "127.0.0.2";
// A new EC P-256 key, unencrypted.
constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
// What a server certificate says besides its address: no CA, for TLS servers.
constexpr const char* kServerExtensions =
    "-addext basicConstraints=critical,CA:FALSE -addext keyUsage=critical,digitalSignature "
    "-addext extendedKeyUsage=serverAuth";

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The paths are the fixture's own (/tmp/varnel-test-PID-XXXXXX/...), without quotes.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

TestCertificates::TestCertificates() : Folder_(MakeOwnedFolder("varnel-test")) {
  CaFile_ = Folder_ + "/ca.pem";
  CaKey_ = Folder_ + "/ca.key";
  CaConfig_ = Folder_ + "/ca.cnf";
  try {
    // `openssl ca` rather than `req -CA`: only it sets any validity dates, which the expired
    // certificate needs. Its database and copies of what it issues stay in the folder.
    std::ofstream config(CaConfig_);
    config << "[ca]\ndefault_ca = test_ca\n"
           << "[test_ca]\ndatabase = " << Folder_ << "/index.txt\nnew_certs_dir = " << Folder_
           << "\nrand_serial = yes\ndefault_md = sha256\npolicy = any_name\n"
           << "copy_extensions = copy\nunique_subject = no\n"
           << "[any_name]\ncommonName = supplied\n";
    config.close();
    if (!config) throw std::runtime_error("cannot write " + CaConfig_);
    std::ofstream(Folder_ + "/index.txt").close();
    Openssl("req -x509 " + std::string(kNewKey) + " -keyout " + Quoted(CaKey_) + " -out " +
            Quoted(CaFile_) +
            " -subj '/CN=Varnel test CA' -days 2 -addext basicConstraints=critical,CA:TRUE "
            "-addext keyUsage=critical,keyCertSign,cRLSign");
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(Folder_, ignored);
    throw;
  }
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  std::filesystem::remove_all(Folder_, ignored);
}

const char* TestCertificates::NameOf(Kind kind) {
  switch (kind) {
    case Kind::Valid:
      return "valid";
    case Kind::OtherAddress:
      return "other-address";
    case Kind::Expired:
      return "expired";
    case Kind::SelfSigned:
      return "self-signed";
  }
  return "?";
}

const TestCertificates::ServerPair& TestCertificates::ServerFor(const std::string& address,
                                                                Kind kind) {
  const std::string name = address + "-" + NameOf(kind);
  const auto found = Made_.find(name);
  if (found != Made_.end()) return found->second;
  return Made_.emplace(name, Make(address, kind)).first->second;
}

TestCertificates::ServerPair TestCertificates::Make(const std::string& address, Kind kind) {
  const std::string base = Folder_ + "/" + address + "-" + NameOf(kind);
  ServerPair pair{base + ".pem", base + ".key"};
  const std::string named = kind == Kind::OtherAddress ? kOtherAddress : address;
  const std::string subject =
      " -subj /CN=" + named + " -addext subjectAltName=IP:" + named + " " + kServerExtensions;
  if (kind == Kind::SelfSigned) {
    Openssl("req -x509 " + std::string(kNewKey) + " -keyout " + Quoted(pair.key) + " -out " +
            Quoted(pair.certificate) + " -days 2" + subject);
    return pair;
  }
  const std::string request = base + ".csr";
  Openssl("req -new " + std::string(kNewKey) + " -keyout " + Quoted(pair.key) + " -out " +
          Quoted(request) + subject);
  const std::string validity =
      kind == Kind::Expired ? " -startdate 20200101000000Z -enddate 20200102000000Z" : " -days 2";
  Openssl("ca -batch -notext -config " + Quoted(CaConfig_) + " -cert " + Quoted(CaFile_) +
          " -keyfile " + Quoted(CaKey_) + " -in " + Quoted(request) + " -out " +
          Quoted(pair.certificate) + validity);
  return pair;
}

void TestCertificates::Openssl(const std::string& arguments) const {
  const std::string messages = Folder_ + "/openssl.log";
  const std::string command =
      std::string(kOpenssl) + " " + arguments + " > " + Quoted(messages) + " 2>&1 < /dev/null";
  const int status = std::system(command.c_str());
  if (status != 0) {
    throw std::runtime_error("\"" + command + "\" failed with status " + std::to_string(status) +
                             ":\n" + ReadWholeFile(messages));
  }
}

}  // namespace varnel::test
