#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "varnel/runtime/Deadline.h"
#include "varnel/tls/IdTLSContext.h"
#include "varnel/tls/IdTLSIntercept.h"

namespace varnel {

class TIdSocketHandle;

struct TSSLContextFree {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
struct TSSLFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
struct TSSLSessionFree {
  void operator()(SSL_SESSION* session) const noexcept { SSL_SESSION_free(session); }
};

struct TIdTLSContext::TState {
  std::unique_ptr<SSL_CTX, TSSLContextFree> Context;
};

// One connection's TLS: the OpenSSL object, the socket its records go over, and what the socket
// calls made for it last reported, which the intercept turns into its own results.
struct TIdTLSIntercept::TState {
  std::unique_ptr<SSL, TSSLFree> Ssl;
  // The newest session the server gave this connection (with TLS 1.3 it comes after the
  // handshake, with the first replies), for a data connection to resume.
  std::unique_ptr<SSL_SESSION, TSSLSessionFree> Newest;
  // Where the sessions this connection receives are kept: its own Newest, or for a data
  // connection its control connection's, since with TLS 1.3 a server may take each ticket only
  // once, and the tickets of a resumed data connection carry the control connection's session on
  // to the next one.
  TState* SessionStore = this;
  TIdSocketHandle* Handle = nullptr;
  // The bound of the receive under way, and what the socket calls of the last TLS call met.
  TDeadline Deadline;
  bool TimedOut = false;
  int32_t SocketError = 0;
  std::exception_ptr Pending;
  // After the handshake.
  bool Reused = false;
  std::string Protocol;

  // Starts one TLS call: no outcome of an earlier one is left.
  void Begin(TIdSocketHandle& handle, const TDeadline& deadline) noexcept;
  // Raises what a socket call raised inside the TLS call just made.
  void RethrowPending();

  // OpenSSL's callback for a session received on a connection of the context: the connection's
  // state keeps it as its newest.
  static int KeepNewSession(SSL* ssl, SSL_SESSION* session);
  // The socket calls under OpenSSL's records.
  static BIO_METHOD* SocketMethod();
};

}  // namespace varnel
