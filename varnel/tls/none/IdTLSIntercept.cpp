#include "varnel/tls/IdTLSIntercept.h"

#include "varnel/tls/IdTLSException.h"

namespace varnel {

// Without a backend no context exists, so no intercept is ever made from one; these keep the
// class whole for the linker.
struct TIdTLSIntercept::TState {};

TIdTLSIntercept::TIdTLSIntercept(TIdTLSContext& context, TComponent* AOwner)
    : TIdConnectionIntercept(AOwner), Context_(context), State_(std::make_unique<TState>()) {}

TIdTLSIntercept::~TIdTLSIntercept() = default;

void TIdTLSIntercept::StartClient(TIdTCPConnection& /*connection*/, const std::string& /*host*/,
                                  int32_t /*timeout*/, const TIdTLSIntercept* /*resumeFrom*/) {
  throw EIdTLSUnavailable();
}

bool TIdTLSIntercept::SessionReused() const noexcept { return false; }

std::string TIdTLSIntercept::Protocol() const { return {}; }

long TIdTLSIntercept::RecvInstead(TIdSocketHandle& handle, char* buffer, int32_t count) {
  return TIdConnectionIntercept::RecvInstead(handle, buffer, count);
}

long TIdTLSIntercept::SendInstead(TIdSocketHandle& handle, const char* data, int32_t count) {
  return TIdConnectionIntercept::SendInstead(handle, data, count);
}

void TIdTLSIntercept::Disconnected() {}

}  // namespace varnel
