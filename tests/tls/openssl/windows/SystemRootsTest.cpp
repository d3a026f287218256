#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>

#include "varnel/tls/IdTLSContext.h"
#include "varnel/tls/openssl/SystemRoots.h"

namespace varnel {
namespace {

struct TContextFree {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};

// The system's ROOT store is read into OpenSSL's: Wine fills it from the host's certificate
// authorities, Windows from its own, so neither leaves it empty.
TEST(SystemRoots, TheRootStoresCertificatesGoIntoTheContextsStore) {
  std::unique_ptr<SSL_CTX, TContextFree> context(SSL_CTX_new(TLS_client_method()));
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(StoredCertificates(context.get()), 0);
  const int32_t trusted = TrustSystemRoots(context.get());
  EXPECT_GT(trusted, 0);
  EXPECT_EQ(StoredCertificates(context.get()), trusted);
  // A context the client makes without a CA file takes them the same way, and does not fail.
  EXPECT_NO_THROW(TIdTLSContext{});
}

}  // namespace
}  // namespace varnel
