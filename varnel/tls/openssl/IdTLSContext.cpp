#include "varnel/tls/IdTLSContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "varnel/tls/IdTLSException.h"
#include "varnel/tls/openssl/SystemRoots.h"
#include "varnel/tls/openssl/TLSState.h"

namespace varnel {
namespace {

// The reason of the newest error OpenSSL queued on this thread, or `fallback`.
std::string QueuedReason(const char* fallback) {
  const unsigned long error = ERR_peek_last_error();
  const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : fallback;
}

}  // namespace

TIdTLSContext::TIdTLSContext(const std::string& caFile)
    : State_(std::make_unique<TState>()) {
  ERR_clear_error();
  State_->Context.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* context = State_->Context.get();
  if (context == nullptr) throw EIdTLSError("TLS could not be set up: " + QueuedReason("no memory"));
  // Nothing older than TLS 1.2 is offered: 1.0 and 1.1 are broken, and a server that speaks
  // nothing newer is refused in the handshake.
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // Sessions are kept by the connection that received them (a data connection resumes its control
  // connection's), not in a cache of the context's.
  SSL_CTX_set_session_cache_mode(context,
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, &TIdTLSIntercept::TState::KeepNewSession);
  if (caFile.empty()) {
    if (TrustSystemRoots(context) < 0) {
      throw EIdTLSTrustError("the system's trusted roots: " + QueuedReason("cannot be read"));
    }
  } else if (SSL_CTX_load_verify_file(context, caFile.c_str()) != 1) {
    throw EIdTLSTrustError(caFile + ": " + QueuedReason("no certificate found"));
  }
}

TIdTLSContext::~TIdTLSContext() = default;

bool TIdTLSContext::Available() noexcept { return true; }

}  // namespace varnel
