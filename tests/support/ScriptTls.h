#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "varnel/net/SocketApi.h"

namespace varnel::test {

// What the scripted server's TLS serves: its certificate (PEM) and key, and the protocol versions
// it speaks (0: OpenSSL's own bound; else 0x0301 for TLS 1.0 ... 0x0304 for TLS 1.3).
struct TlsIdentity {
  std::string certificateFile;
  std::string keyFile;
  int minVersion = 0;
  int maxVersion = 0;
};

// The server side of TLS for the scripted server, over its non-blocking sockets: one context
// (so that a data connection can resume the control connection's session), and one session per
// socket that has made its handshake. Used by the server's thread alone.
class ScriptTls {
 public:
  // Waits for socketapi::kPollIn or kPollOut on the socket within the step's bound; false once
  // the bound has passed.
  using Wait = std::function<bool(socketapi::TSocket socket, short events)>;

  // Throws std::runtime_error when the identity cannot be loaded, or when the build has no TLS.
  explicit ScriptTls(const TlsIdentity& identity);
  ~ScriptTls();
  ScriptTls(const ScriptTls&) = delete;
  ScriptTls& operator=(const ScriptTls&) = delete;

  // The server's handshake on the socket; gives the protocol agreed, with " resumed" after it
  // when the client resumed a session. Throws std::runtime_error saying why it failed.
  std::string Accept(socketapi::TSocket socket, const Wait& wait);
  // Whether the socket has a session; Recv and Send on it go through TLS.
  bool Has(socketapi::TSocket socket) const;
  // Whether the session holds received bytes that Recv gives without waiting.
  bool Pending(socketapi::TSocket socket) const;
  // As socketapi::Recv and Send on a non-blocking socket: the byte count; 0 when the client closed
  // (with close_notify or without); -1 with LastError kWSAEWOULDBLOCK when it must wait, another
  // number when the TLS failed.
  long Recv(socketapi::TSocket socket, char* buffer, std::size_t count);
  long Send(socketapi::TSocket socket, const char* data, std::size_t count);
  // Ends the socket's session, with close_notify when `notify` (the caller closes the socket).
  void End(socketapi::TSocket socket, bool notify);

  struct State;

 private:
  std::unique_ptr<State> State_;
};

}  // namespace varnel::test
