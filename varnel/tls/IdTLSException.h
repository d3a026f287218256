#pragma once

#include <string>

#include "varnel/connection/IdException.h"

namespace varnel {

// The exceptions of the TLS layer. A connection whose TLS failed is not to be used again.
class EIdTLSError : public EIdTCPConnectionError {
 public:
  using EIdTCPConnectionError::EIdTCPConnectionError;
  const char* ClassName() const noexcept override { return "EIdTLSError"; }
};

// This build of the library has no TLS: a caller that requires it must not go on in the clear.
class EIdTLSUnavailable : public EIdTLSError {
 public:
  EIdTLSUnavailable() : EIdTLSError("TLS is not available in this build.") {}
  const char* ClassName() const noexcept override { return "EIdTLSUnavailable"; }
};

// The trusted certificates could not be read (a CA file missing, unreadable or holding none).
class EIdTLSTrustError : public EIdTLSError {
 public:
  explicit EIdTLSTrustError(const std::string& detail)
      : EIdTLSError("Could not read the trusted certificates: " + detail) {}
  const char* ClassName() const noexcept override { return "EIdTLSTrustError"; }
};

// The handshake failed: the peer speaks no TLS we accept, or its certificate is not trusted or
// does not name the host. The message says which.
class EIdTLSHandshakeFailed : public EIdTLSError {
 public:
  explicit EIdTLSHandshakeFailed(const std::string& detail)
      : EIdTLSError("TLS handshake failed: " + detail) {}
  const char* ClassName() const noexcept override { return "EIdTLSHandshakeFailed"; }
};

}  // namespace varnel
