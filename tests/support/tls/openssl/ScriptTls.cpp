/*
 * Runs the server side of TLS with OpenSSL on sockets that the caller opens, waits on and closes.
 * The constructor loads one certificate and key into a context, and Accept makes a session from it
 * and files that session under its socket. Recv, Send and Pending then find the session there
 * until End drops it. Recv and Send answer as socket calls do, with a count or with -1 and an
 * error set through TIdStack, so a caller can handle "would block" the same way as on a plain
 * socket.
 */
#include "support/ScriptTls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <map>
#include <stdexcept>

#include "varnel/net/IdStack.h"

namespace varnel::test {
namespace {

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Takes the newest entry of OpenSSL's error queue and empties the queue, so that nothing stale
// reaches a later call. The text is a static string of the library and outlives the clearing;
// `fallback` serves when the queue is empty or the code has no text.
std::string Reason(const char* fallback) {
  const unsigned long error = ERR_peek_last_error();
  const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : fallback;
}

}  // namespace

struct ScriptTls::State {
  std::unique_ptr<SSL_CTX, ContextFree> Context;
  std::map<socketapi::TSocket, std::unique_ptr<SSL, SslFree>> Sessions;

  SSL* Find(socketapi::TSocket socket) const {
    const auto found = Sessions.find(socket);
    return found == Sessions.end() ? nullptr : found->second.get();
  }
};

ScriptTls::ScriptTls(const TlsIdentity& identity) : State_(std::make_unique<State>()) {
  State_->Context.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* context = State_->Context.get();
  if (context == nullptr) throw std::runtime_error("ScriptTls: SSL_CTX_new failed");
  // Zero means the library's default. Version numbers grow with the protocol: TLS 1.0 (0x0301) is
  // below TLS 1.2 (0x0303) and enters here.
  if (identity.minVersion != 0 && identity.minVersion < TLS1_2_VERSION) {
    // Old protocols need the lowest security level to be offered at all.
    SSL_CTX_set_security_level(context, 0);
  }
  if (identity.minVersion != 0) SSL_CTX_set_min_proto_version(context, identity.minVersion);
  if (identity.maxVersion != 0) SSL_CTX_set_max_proto_version(context, identity.maxVersion);
  // Sessions are kept for resumption across the connections of one script.
  static const unsigned char kSessionContext[] = "varnel-script";
  SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
  // Partial writes let Send report fewer bytes than asked, as send() does. A write repeated after
  // "would block" may come from another buffer address, which OpenSSL otherwise rejects as a bad
  // retry.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(context, identity.certificateFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, identity.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("ScriptTls: cannot load " + identity.certificateFile + ": " +
                             Reason("?"));
  }
}

ScriptTls::~ScriptTls() = default;

// Returns the version, such as "TLSv1.3", with " resumed" added for a resumed session. The session
// is filed only after the handshake succeeds, so a throw leaves no new entry behind.
std::string ScriptTls::Accept(socketapi::TSocket socket, const Wait& wait) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(State_->Context.get()));
  if (!ssl) throw std::runtime_error("SSL_new failed");
  SSL_set_fd(ssl.get(), static_cast<int>(socket));
  // SSL_get_error also looks at the error queue; an old entry would turn a mere "want read" into a
  // failure.
  ERR_clear_error();
  for (;;) {
    const int result = SSL_accept(ssl.get());
    if (result == 1) break;
    const int error = SSL_get_error(ssl.get(), result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      const short events = error == SSL_ERROR_WANT_READ ? socketapi::kPollIn : socketapi::kPollOut;
      if (!wait(socket, events)) throw std::runtime_error("TLS handshake: no answer in time");
      continue;
    }
    throw std::runtime_error(std::string("TLS handshake: ") + Reason("the client closed"));
  }
  std::string outcome = SSL_get_version(ssl.get());
  if (SSL_session_reused(ssl.get()) == 1) outcome += " resumed";
  // The system reuses socket numbers, so a session left under this one is replaced and freed.
  State_->Sessions[socket] = std::move(ssl);
  return outcome;
}

bool ScriptTls::Has(socketapi::TSocket socket) const { return State_->Find(socket) != nullptr; }

// Polling the socket misses bytes OpenSSL has already taken from it: after reading 10 bytes of a
// 16-byte record, 6 wait here while the socket may look idle.
bool ScriptTls::Pending(socketapi::TSocket socket) const {
  SSL* ssl = State_->Find(socket);
  return ssl != nullptr && SSL_has_pending(ssl) == 1;
}

// Needs a session made by Accept for this socket. Returns the bytes read, -1 for "try again
// later", or 0 when the connection is over.
long ScriptTls::Recv(socketapi::TSocket socket, char* buffer, std::size_t count) {
  SSL* ssl = State_->Find(socket);
  ERR_clear_error();
  std::size_t received = 0;
  const int result = SSL_read_ex(ssl, buffer, count, &received);
  if (result == 1) return static_cast<long>(received);
  const int error = SSL_get_error(ssl, result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    TIdStack::SetLastError(kWSAEWOULDBLOCK);
    return -1;
  }
  ERR_clear_error();
  // close_notify, or a close without it: either way the client is gone.
  return 0;
}

long ScriptTls::Send(socketapi::TSocket socket, const char* data, std::size_t count) {
  SSL* ssl = State_->Find(socket);
  ERR_clear_error();
  std::size_t sent = 0;
  const int result = SSL_write_ex(ssl, data, count, &sent);
  if (result == 1) return static_cast<long>(sent);
  const int error = SSL_get_error(ssl, result);
  ERR_clear_error();
  TIdStack::SetLastError(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE
                             ? kWSAEWOULDBLOCK
                             : kWSAECONNRESET);
  return -1;
}

// Does nothing for a socket without a session. With `notify` it sends close_notify but does not
// wait for the client's; freeing the session leaves the socket open, since SSL_set_fd does not
// hand over its ownership.
void ScriptTls::End(socketapi::TSocket socket, bool notify) {
  const auto found = State_->Sessions.find(socket);
  if (found == State_->Sessions.end()) return;
  if (notify) {
    SSL_shutdown(found->second.get());
    ERR_clear_error();
  }
  State_->Sessions.erase(found);
}

}  // namespace varnel::test
