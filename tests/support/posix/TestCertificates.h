#pragma once

#include <map>
#include <string>

#include "support/tls/TestPki.h"

namespace varnel::test {

// The test PKI (TestPki) as the real FTP servers use it: a test CA, and on request server
// certificates for an address that the CA issues, or that fail to verify against it in one way
// each, made once per address and kind. A TLS client under test trusts CaFile() alone; a real FTP
// server presents one of the certificates (RealFtpServer's ServerTls).
//
// Not thread-safe: use it from the test's own thread.
class TestCertificates {
 public:
  enum class Kind {
    // Issued by the CA for the address (subjectAltName IP:address), valid from yesterday for a month.
    Valid,
    // Issued by the CA, valid, but for another address (127.0.0.2, where no test server runs):
    // the name does not match.
    OtherAddress,
    // Issued by the CA for the address, but valid only until yesterday: expired.
    Expired,
    // For the address, but signed by its own key: no CA the client trusts issued it.
    SelfSigned,
  };

  // A certificate and its private key, both PEM files.
  struct ServerPair {
    std::string certificate;
    std::string key;
  };

  // Makes the folder and the CA; throws std::runtime_error when it cannot.
  TestCertificates();
  ~TestCertificates();

  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The CA certificate (PEM), the one file a client needs to verify a Valid certificate.
  const std::string& CaFile() const { return Pki_.CaFile(); }
  const std::string& Folder() const { return Pki_.Folder(); }

  // The certificate of `kind` for a server on the dotted IPv4 `address`: made on the first request,
  // the same files afterwards. They stay until the destructor runs, so they must outlive any
  // server that reads them.
  const ServerPair& ServerFor(const std::string& address, Kind kind = Kind::Valid);

  // "valid", "other-address", "expired" or "self-signed", for traces and file names.
  static const char* NameOf(Kind kind);

 private:
  ServerPair Make(const std::string& name, const std::string& address, Kind kind);

  TestPki Pki_;
  std::map<std::string, ServerPair> Made_;
};

}  // namespace varnel::test
