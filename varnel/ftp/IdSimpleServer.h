#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "varnel/connection/IdTCPConnection.h"

namespace varnel {

class TIdSimpleServer;

// Called while AcceptConnection waits, after every wait slice that saw no connection; a handler
// that raises ends the wait with its exception.
using TIdAcceptWaitEvent = std::function<void(TIdSimpleServer& Sender)>;

// A connection that gets its socket by listening on BoundIP:BoundPort and accepting exactly one
// incoming connection. Its SocketHandle holds the listening socket while it listens and the
// accepted socket afterwards; ListeningSocket keeps the listening socket's number so that it can
// be closed once the handle has taken the accepted one. Freeing the listener closes whichever
// socket the handle holds.
class TIdSimpleServer : public TIdTCPConnection {
 public:
  explicit TIdSimpleServer(TComponent* AOwner = nullptr);

  // Published settings.
  const std::string& BoundIP() const noexcept { return BoundIP_; }
  void SetBoundIP(std::string ip) { BoundIP_ = std::move(ip); }
  int32_t BoundPort() const noexcept { return BoundPort_; }
  void SetBoundPort(int32_t port) noexcept { BoundPort_ = port; }

  bool AbortRequested() const noexcept { return AbortRequested_; }
  // The longest wait of each readiness check in AcceptConnection, in ms. With 0 the checks are
  // made back to back, each of them waiting in the kernel for a short slice, so that an abort is
  // seen promptly without spinning the processor.
  int32_t AcceptWait() const noexcept { return AcceptWait_; }
  void SetAcceptWait(int32_t wait) noexcept { AcceptWait_ = wait; }
  // The bound on the whole wait in AcceptConnection, in ms (kNoTimeout: none). When it runs out,
  // AcceptConnection raises EIdAcceptTimeout, so that a server that never connects cannot hang
  // the caller. 60 s by default.
  int32_t AcceptTimeout() const noexcept { return AcceptTimeout_; }
  void SetAcceptTimeout(int32_t timeout) noexcept { AcceptTimeout_ = timeout; }
  // The one address a connection is taken from (empty: any). A connection from another address is
  // closed unread and the wait goes on, within AcceptTimeout, so that whoever connects first
  // cannot take the place of the peer that was told to connect.
  const std::string& AllowedPeerIP() const noexcept { return AllowedPeerIP_; }
  void SetAllowedPeerIP(std::string ip) { AllowedPeerIP_ = std::move(ip); }
  const TIdAcceptWaitEvent& OnAcceptWait() const noexcept { return OnAcceptWait_; }
  void SetOnAcceptWait(TIdAcceptWaitEvent handler) { OnAcceptWait_ = std::move(handler); }
  TIdStackSocketHandle ListeningSocket() const noexcept { return ListeningSocket_; }
  bool Listening() const noexcept { return Listening_; }

  // Also forgets the listening state and a request to abort. An accepted connection still held is
  // closed rather than forgotten, so that no descriptor leaks; the listening socket stays.
  void ClearConnectionState() override;
  // Makes a waiting AcceptConnection, or the next one on a listener that listens already, give
  // up. Safe to call from another thread.
  virtual void AbortAccept();
  // Binds, unless bound already, and listens with a backlog of 1. Afterwards SocketHandle's IP
  // and Port are the address and port to announce.
  virtual void BeginListening();
  // Makes the listening socket and binds it to BoundIP:BoundPort (0: the system chooses).
  virtual void BindListener();
  // Begins listening if needed, waits for a connection and takes it over as this object's own
  // socket, then closes the listening socket. False when told to give up (the handle then holds
  // no socket). The listening socket is closed on every way out, a timeout (EIdAcceptTimeout) and
  // a failed accept included, and a connection accepted but
  // not kept is closed, never forgotten.
  virtual bool AcceptConnection();

 private:
  // Waits up to the deadline, in slices of AcceptWait, for a connection to be waiting on the
  // listening socket; false when told to give up. Raises EIdAcceptTimeout when the deadline passes.
  bool WaitForConnection(const TDeadline& deadline);
  // Takes the waiting connection into SocketHandle; false (the listening socket back in the
  // handle) when it is not one to keep.
  bool TakeConnection();
  // Whether the connection in SocketHandle comes from the address allowed (any, when none is set).
  bool IsAllowedPeer() const;
  // Closes the listening socket, wherever it is held, and forgets its number.
  void CloseListeningSocket() noexcept;

  std::atomic<bool> AbortRequested_{false};
  int32_t AcceptWait_ = 0;
  std::string BoundIP_;
  int32_t BoundPort_ = 0;
  TIdStackSocketHandle ListeningSocket_ = kInvalidSocket;
  bool Listening_ = false;
  int32_t AcceptTimeout_ = 60000;
  TIdAcceptWaitEvent OnAcceptWait_;
  std::string AllowedPeerIP_;
};

}  // namespace varnel
