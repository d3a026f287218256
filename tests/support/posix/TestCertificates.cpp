/*
 * Issues server certificates from one test PKI on demand and remembers their file paths. ServerFor
 * looks a certificate up by kind and address; on a miss, Make picks the subject address, validity
 * and signer that the kind calls for.
 */
#include "support/posix/TestCertificates.h"

namespace varnel::test {

namespace {

// The address of the OtherAddress certificates: test servers run outside 127.0.0.0/16
// (RandomLoopbackAddress), so it never names one.
constexpr const char* kOtherAddress = "127.0.0.2";

}  // namespace

TestCertificates::TestCertificates() = default;
TestCertificates::~TestCertificates() = default;

const TestCertificates::ServerPair& TestCertificates::ServerFor(const std::string& address,
                                                                Kind kind) {
  const std::string name = std::string(NameOf(kind)) + "-" + address;
  auto made = Made_.find(name);
  if (made == Made_.end()) made = Made_.emplace(name, Make(name, address, kind)).first;
  // Later insertions into a std::map leave this reference valid.
  return made->second;
}

TestCertificates::ServerPair TestCertificates::Make(const std::string& name,
                                                    const std::string& address, Kind kind) {
  TlsIdentity identity;
  switch (kind) {
    case Kind::Valid:
      identity = Pki_.Issue(name, "IP:" + address);
      break;
    case Kind::OtherAddress:
      identity = Pki_.Issue(name, std::string("IP:") + kOtherAddress);
      break;
    case Kind::Expired:
      // The window opened 30 days ago and closed yesterday, so only the dates fail verification.
      identity = Pki_.Issue(name, "IP:" + address, -30, -1);
      break;
    case Kind::SelfSigned:
      identity = Pki_.Issue(name, "IP:" + address, -1, 30, TestPki::Signer::Itself);
      break;
  }
  return {identity.certificateFile, identity.keyFile};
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

}  // namespace varnel::test
