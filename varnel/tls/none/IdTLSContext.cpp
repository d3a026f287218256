#include "varnel/tls/IdTLSContext.h"

#include "varnel/tls/IdTLSException.h"

namespace varnel {

// This build has no TLS backend: a context cannot be made, so nothing can go out expecting TLS.
struct TIdTLSContext::TState {};

TIdTLSContext::TIdTLSContext(const std::string& /*caFile*/) { throw EIdTLSUnavailable(); }

TIdTLSContext::~TIdTLSContext() = default;

bool TIdTLSContext::Available() noexcept { return false; }

}  // namespace varnel
