#pragma once

#include <openssl/types.h>

#include <cstdint>

namespace varnel {

// The certificate authorities the system trusts, for a TLS context given no CA file. One
// implementation per system (tls/openssl/posix/, tls/openssl/windows/). POSIX names OpenSSL's
// default file and folder (on Debian, /etc/ssl/certs), whose certificates OpenSSL reads itself;
// Windows keeps its roots in a certificate store of its own, which OpenSSL cannot read, so its
// certificates are copied into the context's store.
// Gives how many certificates the context's store holds afterwards (on POSIX the folder's count
// only once a check has looked them up), or -1 when the system's trust could not be read.
int32_t TrustSystemRoots(SSL_CTX* context);

// How many certificates the context's store holds now (tls/openssl/SystemRoots.cpp).
int32_t StoredCertificates(SSL_CTX* context);

}  // namespace varnel
