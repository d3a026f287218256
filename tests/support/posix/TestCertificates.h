#pragma once

#include <map>
#include <string>

namespace varnel::test {

// A test PKI made with the openssl command in a temporary folder of its own, removed with
// everything in it by the destructor: a test CA, and on request server certificates (EC P-256)
// that the CA issues, or that fail to verify against it in one way each. A TLS client under test
// trusts CaFile() alone; a real FTP server presents one of the certificates (RealFtpServer's
// ServerTls). Making the CA takes about 20 ms, each certificate about as long.
//
// Not thread-safe: use it from the test's own thread.
class TestCertificates {
 public:
  enum class Kind {
    // Issued by the CA for the address (subjectAltName IP:address), valid from now for two days.
    Valid,
    // Issued by the CA, valid, but for another address (127.0.0.2, where no test server runs):
    // the name does not match.
    OtherAddress,
    // Issued by the CA for the address, but valid only in 2020: expired.
    Expired,
    // For the address, but signed by its own key: no CA the client trusts issued it.
    SelfSigned,
  };

  // A certificate and its private key, both PEM files.
  struct ServerPair {
    std::string certificate;
    std::string key;
  };

  // Makes the folder and the CA; throws std::runtime_error, with what openssl said, when it
  // cannot.
  TestCertificates();
  ~TestCertificates();

  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The CA certificate (PEM), the one file a client needs to verify a Valid certificate.
  const std::string& CaFile() const { return CaFile_; }
  const std::string& Folder() const { return Folder_; }

  // The certificate of `kind` for a server on the dotted IPv4 `address`: made on the first request,
  // the same files afterwards. They stay until the destructor runs, so they must outlive any
  // server that reads them.
  const ServerPair& ServerFor(const std::string& address, Kind kind = Kind::Valid);

  // "valid", "other-address", "expired" or "self-signed", for traces and file names.
  static const char* NameOf(Kind kind);

 private:
  ServerPair Make(const std::string& address, Kind kind);
  // Runs the openssl command with `arguments`; its messages go to a file of the folder, which the
  // exception raised on failure quotes.
  void Openssl(const std::string& arguments) const;

  std::string Folder_;
  std::string CaFile_;
  std::string CaKey_;
  std::string CaConfig_;
  std::map<std::string, ServerPair> Made_;
};

}  // namespace varnel::test
