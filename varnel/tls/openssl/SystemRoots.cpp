/*
 * Counts the certificates in a TLS context's store by walking its objects.
 */
#include "varnel/tls/openssl/SystemRoots.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace varnel {

int32_t StoredCertificates(SSL_CTX* context) {
  // The store still owns this list, so it is not freed here.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
  int32_t certificates = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // Stores can also hold revocation lists: two certificates and one list give 2.
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++certificates;
  }
  return certificates;
}

}  // namespace varnel
