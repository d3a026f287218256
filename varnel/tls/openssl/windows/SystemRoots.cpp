// Windows' headers come first, in this order (wincrypt.h needs windows.h): wincrypt.h defines
// names (X509_NAME, among others) that OpenSSL's headers undefine when they are read after it,
// and that would break them when read before.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include "varnel/tls/openssl/SystemRoots.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace varnel {
namespace {

struct TCertStoreClose {
  void operator()(void* store) const noexcept { CertCloseStore(store, 0); }
};
struct TX509Free {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};

}  // namespace

int32_t TrustSystemRoots(SSL_CTX* context) {
  // The current user's view of the trusted roots, which takes in the machine's.
  std::unique_ptr<void, TCertStoreClose> roots(CertOpenSystemStoreW(0, L"ROOT"));
  if (roots == nullptr) return -1;
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  // Each call frees the certificate context it is given and returns the next one.
  for (PCCERT_CONTEXT entry = CertEnumCertificatesInStore(roots.get(), nullptr); entry != nullptr;
       entry = CertEnumCertificatesInStore(roots.get(), entry)) {
    const unsigned char* encoded = entry->pbCertEncoded;
    std::unique_ptr<X509, TX509Free> certificate(
        d2i_X509(nullptr, &encoded, static_cast<long>(entry->cbCertEncoded)));
    // A root OpenSSL cannot read costs only itself; one the store holds already is not added
    // twice.
    if (certificate != nullptr) X509_STORE_add_cert(store, certificate.get());
  }
  ERR_clear_error();
  return StoredCertificates(context);
}

}  // namespace varnel
