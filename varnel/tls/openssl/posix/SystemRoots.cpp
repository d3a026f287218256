/*
 * Points the context at OpenSSL's default certificate locations.
 */
#include "varnel/tls/openssl/SystemRoots.h"

#include <openssl/ssl.h>

namespace varnel {

int32_t TrustSystemRoots(SSL_CTX* context) {
  // Missing default locations still count as success here.
  if (SSL_CTX_set_default_verify_paths(context) != 1) return -1;
  return StoredCertificates(context);
}

}  // namespace varnel
