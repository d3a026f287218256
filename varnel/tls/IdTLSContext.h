#pragma once

#include <memory>
#include <string>

namespace varnel {

// What a client trusts and offers for TLS: the certificates it verifies servers against and the
// lowest protocol version (TLS 1.2). One context serves a control connection and every data
// connection resumed from it. Not copied or moved; it must outlive the intercepts made from it.
class TIdTLSContext {
 public:
  // Trusts the certificates of `caFile` (PEM) alone, or the system's store when it is empty.
  // Raises EIdTLSTrustError when they cannot be read, EIdTLSUnavailable in a build without TLS.
  explicit TIdTLSContext(const std::string& caFile = {});
  TIdTLSContext(const TIdTLSContext&) = delete;
  TIdTLSContext& operator=(const TIdTLSContext&) = delete;
  ~TIdTLSContext();

  // Whether this build of the library speaks TLS at all.
  static bool Available() noexcept;

  // The backend's own state; only the TLS intercept reaches into it.
  struct TState;
  TState& State() const noexcept { return *State_; }

 private:
  std::unique_ptr<TState> State_;
};

}  // namespace varnel
