#pragma once

#include <string>

#include "support/ScriptTls.h"
#include "support/TemporaryDirectory.h"

namespace varnel::test {

// Certificates made in the test process for TLS tests: a test CA, and server certificates it
// signs (or self-signed ones), as PEM files in a folder of the test's own, removed at the end.
// Every key is EC P-256; making the CA and a certificate takes about a millisecond each.
class TestPki {
 public:
  // Makes the CA. Throws std::runtime_error when OpenSSL fails.
  TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // The CA's certificate: what a client given it as its CA file trusts.
  const std::string& CaFile() const { return CaFile_; }
  const std::string& Folder() const { return Folder_.Path(); }

  // A certificate named `name` in the folder, for the subject alternative name `san` (as the
  // openssl command writes it: "IP:127.0.0.5", "DNS:ftp.example"), valid from `fromDays` to
  // `toDays` days from now (negative: in the past), signed by the CA or by its own key: the
  // certificate file (the certificate alone) and its key file, for a server to serve.
  enum class Signer { TestCa, Itself };
  TlsIdentity Issue(const std::string& name, const std::string& san, int fromDays = -1,
                 int toDays = 30, Signer signer = Signer::TestCa) const;

 private:
  TemporaryDirectory Folder_;
  std::string CaFile_;
  std::string CaKeyFile_;
};

}  // namespace varnel::test
