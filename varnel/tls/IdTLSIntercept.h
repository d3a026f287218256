#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "varnel/connection/IdConnectionIntercept.h"

namespace varnel {

class TIdTCPConnection;
class TIdTLSContext;

// TLS on one connection, as the client: an intercept that takes over the connection's receiving
// and sending once StartClient has made the handshake on its socket.
//
// Receives wait within the connection's receive deadline (ReceiveDeadline), a whole record taking
// no longer than the plain receive it replaces. The peer's close_notify reads as the peer's
// close, and is answered with our own; a connection that ends without it, or any other failure
// of the TLS layer, fails the receive as an aborted connection (kWSAECONNABORTED), so that the
// connection is dropped and the data received so far is never taken as whole.
//
// The intercept must outlive its use by the connection; destroying it detaches it (the
// connection's Intercept is cleared). One thread uses it at a time.
class TIdTLSIntercept : public TIdConnectionIntercept {
 public:
  explicit TIdTLSIntercept(TIdTLSContext& context, TComponent* AOwner = nullptr);
  ~TIdTLSIntercept() override;

  // Makes the handshake on the connection's socket, within `timeout` ms (kNoTimeout: none, else
  // EIdReadTimeout), then becomes the connection's intercept. The server's certificate chain must
  // verify against the context's trusted certificates and name `host`: the IP address for a
  // dotted address, the DNS name otherwise. With `resumeFrom`, offers the newest session that
  // intercept's connection, or a connection resumed from it, received (a data connection resuming
  // its control connection's), and keeps the sessions it receives there for the next one;
  // `resumeFrom` must outlive this intercept.
  // Raises EIdTLSHandshakeFailed (the message says why), and EIdTLSError when the connection
  // holds received bytes not yet read: they came in the clear, before the handshake.
  void StartClient(TIdTCPConnection& connection, const std::string& host, int32_t timeout,
                   const TIdTLSIntercept* resumeFrom = nullptr);

  // After StartClient: whether the server resumed the offered session, and the protocol agreed
  // ("TLSv1.3", "TLSv1.2").
  bool SessionReused() const noexcept;
  std::string Protocol() const;

  long RecvInstead(TIdSocketHandle& handle, char* buffer, int32_t count) override;
  long SendInstead(TIdSocketHandle& handle, const char* data, int32_t count) override;
  // The socket is gone: the TLS state goes with it.
  void Disconnected() override;

  // The backend's own state.
  struct TState;

 private:
  TIdTLSContext& Context_;
  std::unique_ptr<TState> State_;
};

}  // namespace varnel
