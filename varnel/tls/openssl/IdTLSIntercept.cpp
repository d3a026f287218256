#include "varnel/tls/IdTLSIntercept.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "varnel/connection/IdTCPConnection.h"
#include "varnel/net/IdSocketHandle.h"
#include "varnel/net/IdStack.h"
#include "varnel/tls/IdTLSException.h"
#include "varnel/tls/openssl/TLSState.h"

namespace varnel {
namespace {

using TState = TIdTLSIntercept::TState;

TState& StateOf(BIO* bio) { return *static_cast<TState*>(BIO_get_data(bio)); }

int SocketRead(BIO* bio, char* buffer, int count) {
  TState& state = StateOf(bio);
  BIO_clear_retry_flags(bio);
  try {
    if (state.Deadline.Bounded() && !state.Handle->Readable(state.Deadline)) {
      state.TimedOut = true;
      BIO_set_retry_read(bio);
      return -1;
    }
    const long n = state.Handle->Recv(buffer, static_cast<size_t>(count));
    if (n < 0) state.SocketError = TIdStack::LastError();
    if (state.SocketError == kWSAEWOULDBLOCK) {
      // The socket's own receive bound ran out.
      state.TimedOut = true;
      BIO_set_retry_read(bio);
    }
    return static_cast<int>(n);
  } catch (...) {
    // Nothing may be thrown through OpenSSL: the TLS call fails, and its caller raises this.
    state.Pending = std::current_exception();
    return -1;
  }
}

int SocketWrite(BIO* bio, const char* data, int count) {
  TState& state = StateOf(bio);
  BIO_clear_retry_flags(bio);
  const long n = state.Handle->Send(data, static_cast<size_t>(count));
  if (n < 0) state.SocketError = TIdStack::LastError();
  return static_cast<int>(n);
}

long SocketControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  // Every byte goes straight to the socket: there is nothing to flush, and nothing else to do.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int SocketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Why the handshake just failed, in words.
std::string HandshakeFailure(SSL* ssl, const TState& state) {
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    return std::string("certificate rejected: ") + X509_verify_cert_error_string(verified);
  }
  const unsigned long error = ERR_peek_last_error();
  const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  if (reason != nullptr) return reason;
  if (state.SocketError != 0) return TIdStack::SocketErrorMessage(state.SocketError);
  return "the connection was closed";
}

// The receive or send failed for good: as the socket would report an aborted connection, unless
// the socket itself failed first.
long Failed(const TState& state) {
  const bool socketFailed = state.SocketError != 0 && state.SocketError != kWSAEWOULDBLOCK;
  TIdStack::SetLastError(socketFailed ? state.SocketError : kWSAECONNABORTED);
  return -1;
}

}  // namespace

void TState::Begin(TIdSocketHandle& handle, const TDeadline& deadline) noexcept {
  Handle = &handle;
  Deadline = deadline;
  TimedOut = false;
  SocketError = 0;
  Pending = nullptr;
  ERR_clear_error();
}

void TState::RethrowPending() {
  if (!Pending) return;
  std::exception_ptr pending = Pending;
  Pending = nullptr;
  std::rethrow_exception(pending);
}

int TState::KeepNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* state = static_cast<TState*>(SSL_get_app_data(ssl));
  if (state == nullptr) return 0;
  state->SessionStore->Newest.reset(session);
  return 1;  // the reference is ours now
}

BIO_METHOD* TState::SocketMethod() {
  // Made once and kept for the life of the process, as OpenSSL's own methods are.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "varnel socket");
    BIO_meth_set_read(made, SocketRead);
    BIO_meth_set_write(made, SocketWrite);
    BIO_meth_set_ctrl(made, SocketControl);
    BIO_meth_set_create(made, SocketCreate);
    return made;
  }();
  return method;
}

TIdTLSIntercept::TIdTLSIntercept(TIdTLSContext& context, TComponent* AOwner)
    : TIdConnectionIntercept(AOwner), Context_(context), State_(std::make_unique<TState>()) {}

TIdTLSIntercept::~TIdTLSIntercept() = default;

void TIdTLSIntercept::StartClient(TIdTCPConnection& connection, const std::string& host,
                                  int32_t timeout, const TIdTLSIntercept* resumeFrom) {
  // A reply's bytes that follow the one that agreed to TLS came in the clear, where anyone on the
  // way could have put them: they must not be read as if the handshake had protected them.
  if (connection.PendingCount() > 0) {
    throw EIdTLSError("Bytes arrived in the clear before the TLS handshake.");
  }
  TState& state = *State_;
  state.Ssl.reset(SSL_new(Context_.State().Context.get()));
  BIO* bio = state.Ssl ? BIO_new(TState::SocketMethod()) : nullptr;
  if (bio == nullptr) {
    state.Ssl.reset();
    throw EIdTLSError("TLS could not be set up: no memory");
  }
  SSL* ssl = state.Ssl.get();
  BIO_set_data(bio, &state);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_app_data(ssl, &state);
  // Records are read ahead of what is asked for, so that a large transfer costs few receives; the
  // bytes held meanwhile are why the connection leaves every wait to the intercept.
  SSL_set_read_ahead(ssl, 1);
  if (TIdStack::IsIP(host) || TIdStack::IsIPv6(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, host.c_str());
  }
  state.SessionStore = resumeFrom != nullptr ? resumeFrom->State_.get() : &state;
  if (state.SessionStore->Newest) SSL_set_session(ssl, state.SessionStore->Newest.get());
  state.Begin(connection.SocketHandle(), TDeadline::After(timeout));
  const int result = SSL_connect(ssl);
  try {
    state.RethrowPending();
    if (result != 1) {
      if (SSL_get_error(ssl, result) == SSL_ERROR_WANT_READ && state.TimedOut) {
        throw EIdReadTimeout();
      }
      throw EIdTLSHandshakeFailed(HandshakeFailure(ssl, state));
    }
    if (SSL_get0_peer_certificate(ssl) == nullptr) {
      throw EIdTLSHandshakeFailed("the server showed no certificate");
    }
  } catch (...) {
    state.Ssl.reset();
    ERR_clear_error();
    throw;
  }
  state.Reused = SSL_session_reused(ssl) == 1;
  state.Protocol = SSL_get_version(ssl);
  SetInterceptsReceive(true);
  SetInterceptsSend(true);
  connection.SetIntercept(this);
  connection.SetInterceptEnabled(true);
}

bool TIdTLSIntercept::SessionReused() const noexcept { return State_->Reused; }

std::string TIdTLSIntercept::Protocol() const { return State_->Protocol; }

long TIdTLSIntercept::RecvInstead(TIdSocketHandle& handle, char* buffer, int32_t count) {
  TState& state = *State_;
  SSL* ssl = state.Ssl.get();
  if (ssl == nullptr) return Failed(state);
  state.Begin(handle, ReceiveDeadline());
  size_t received = 0;
  const int result = SSL_read_ex(ssl, buffer, static_cast<size_t>(count), &received);
  state.RethrowPending();
  if (result == 1) return static_cast<long>(received);
  const int error = SSL_get_error(ssl, result);
  if (error == SSL_ERROR_ZERO_RETURN) {
    // The peer's close_notify: the data is whole. Our own answers it (some servers wait for it
    // before they report the transfer); a failure to send it changes nothing.
    state.Begin(handle, TDeadline());
    SSL_shutdown(ssl);
    ERR_clear_error();
    return 0;
  }
  if (error == SSL_ERROR_WANT_READ && state.TimedOut) {
    TIdStack::SetLastError(kWSAEWOULDBLOCK);
    return -1;
  }
  // A close without close_notify (which may have cut the data short), a corrupt record, a reset.
  state.Ssl.reset();
  return Failed(state);
}

long TIdTLSIntercept::SendInstead(TIdSocketHandle& handle, const char* data, int32_t count) {
  TState& state = *State_;
  SSL* ssl = state.Ssl.get();
  if (ssl == nullptr) return Failed(state);
  state.Begin(handle, TDeadline());
  size_t sent = 0;
  const int result = SSL_write_ex(ssl, data, static_cast<size_t>(count), &sent);
  state.RethrowPending();
  // At most `count` bytes, so the count fits.
  if (result == 1) return static_cast<long>(sent);
  state.Ssl.reset();
  return Failed(state);
}

void TIdTLSIntercept::Disconnected() { State_->Ssl.reset(); }

}  // namespace varnel
