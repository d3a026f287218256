/*
 * Makes a test CA and server certificates with OpenSSL and writes them as PEM files. The
 * constructor stores the CA's certificate and key in the folder, and Issue reads them back
 * whenever the CA is to sign, so the object itself keeps only paths. Both follow the same order: a
 * new key, NewCertificate, the extensions, Sign, then the files. Signing has to come after the
 * last extension, because the signature covers them all.
 */
#include "support/tls/TestPki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace varnel::test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

// Turns a failed OpenSSL or file call into an exception; the smart pointers of the callers free
// what was made so far.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TestPki: ") + what + " failed");
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

// `value` is written as in an OpenSSL configuration file, where a leading "critical," marks the
// extension as critical. The context supplies the certificates that some values are computed from:
// "hash" digests the subject's public key, which must therefore be set first. X509_add_ext stores
// a copy, so the extension is freed here.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  Check(extension != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `commonName`, issued by `issuer` (itself when null), not yet signed.
Certificate NewCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                           int fromDays, int toDays) {
  // One counter for the whole process, so certificates of the same issuer name get different
  // serial numbers, even across several TestPki objects.
  static long serial = 1;
  Certificate certificate(X509_new());
  Check(certificate != nullptr, "X509_new");
  X509* made = certificate.get();
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(made, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(made), serial++);
  // Offsets are seconds from now: -1 day gives -86400, a start yesterday. Where long has 32 bits,
  // at most 24855 days fit.
  X509_gmtime_adj(X509_getm_notBefore(made), static_cast<long>(fromDays) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(made), static_cast<long>(toDays) * 86400);
  X509_set_pubkey(made, key);
  X509_NAME* name = X509_get_subject_name(made);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // A self-issued certificate copies its own subject as issuer, so the common name must already be
  // in place.
  X509_set_issuer_name(made, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  AddExtension(made, issuer != nullptr ? issuer : made, NID_subject_key_identifier, "hash");
  return certificate;
}

// X509_sign returns the signature's length, or 0 on failure, hence the test for more than 0.
void Sign(X509* certificate, EVP_PKEY* key) {
  Check(X509_sign(certificate, key, EVP_sha256()) > 0, "X509_sign");
}

// Without a cipher the key is written unencrypted, so ReadKey and a server can load it without a
// passphrase. An existing file is overwritten.
void WriteKey(const std::string& file, EVP_PKEY* key) {
  std::unique_ptr<FILE, FileClose> out(std::fopen(file.c_str(), "wb"));
  Check(out != nullptr, "fopen");
  Check(PEM_write_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_PrivateKey");
}

void WriteCertificate(const std::string& file, X509* certificate) {
  std::unique_ptr<FILE, FileClose> out(std::fopen(file.c_str(), "wb"));
  Check(out != nullptr, "fopen");
  Check(PEM_write_X509(out.get(), certificate) == 1, "PEM_write_X509");
}

Key ReadKey(const std::string& file) {
  std::unique_ptr<FILE, FileClose> in(std::fopen(file.c_str(), "rb"));
  Check(in != nullptr, "fopen");
  Key key(PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "PEM_read_PrivateKey");
  return key;
}

Certificate ReadCertificate(const std::string& file) {
  std::unique_ptr<FILE, FileClose> in(std::fopen(file.c_str(), "rb"));
  Check(in != nullptr, "fopen");
  Certificate certificate(PEM_read_X509(in.get(), nullptr, nullptr, nullptr));
  Check(certificate != nullptr, "PEM_read_X509");
  return certificate;
}

}  // namespace

TestPki::TestPki()
    : CaFile_(Folder_.Path() + "/ca.pem"), CaKeyFile_(Folder_.Path() + "/ca.key") {
  const Key key = NewKey();
  Certificate ca = NewCertificate(key.get(), "Varnel Test CA", nullptr, -1, 30);
  // Clients accept certificates signed by this one only if it is marked as a CA and its key usage
  // allows signing certificates.
  AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  Sign(ca.get(), key.get());
  WriteCertificate(CaFile_, ca.get());
  WriteKey(CaKeyFile_, key.get());
}

// `name` is both the common name and the base of the file names: "a" gives a.pem and a.key. Using
// a name again overwrites its files, and "ca" would replace the CA's own.
TlsIdentity TestPki::Issue(const std::string& name, const std::string& san, int fromDays,
                                 int toDays, Signer signer) const {
  const Key key = NewKey();
  // Both stay null for Signer::Itself. Each later choice tests them: the certificate then names
  // itself as issuer and is signed with its own new key.
  Certificate ca;
  Key caKey;
  if (signer == Signer::TestCa) {
    ca = ReadCertificate(CaFile_);
    caKey = ReadKey(CaKeyFile_);
  }
  Certificate certificate = NewCertificate(key.get(), name, ca.get(), fromDays, toDays);
  AddExtension(certificate.get(), ca ? ca.get() : certificate.get(), NID_subject_alt_name, san);
  AddExtension(certificate.get(), ca ? ca.get() : certificate.get(), NID_ext_key_usage,
               "serverAuth");
  Sign(certificate.get(), caKey ? caKey.get() : key.get());
  TlsIdentity identity;
  identity.certificateFile = Folder_.Path() + "/" + name + ".pem";
  identity.keyFile = Folder_.Path() + "/" + name + ".key";
  WriteCertificate(identity.certificateFile, certificate.get());
  WriteKey(identity.keyFile, key.get());
  return identity;
}

}  // namespace varnel::test
