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
// incoming connection. Its SocketHandle holds the listening socket from BeginListening until the
// wait meets its first connection, and the connection taken afterwards; ListeningSocket keeps the
// listening socket's number, which is what the wait watches, until it is closed. Freeing the
// listener closes whichever socket the handle holds.
//
// Which connection is taken. With AllowedPeerIP empty, the first one. Otherwise a connection from
// that address is taken as soon as it is seen; what becomes of one from another address is
// ForeignPeerGrace's choice:
//   - kRefuseForeignPeers (the default, the strict rule): closed unread, and the wait goes on;
//   - a grace of 0 ms or more: held unread, and the wait goes on. The allowed peer's connection,
//     whenever it comes, is still taken, and every one held is closed unread. When none has come
//     from it by the grace's end (counted from the arrival of the first connection held), the one
//     held is taken if it was the only connection from elsewhere; after two or more the wait fails
//     with EIdDataConnectionAmbiguous, since nothing tells which of them is the peer's. This serves
//     peers that do not bind their connection to the address they were reached on, while a
//     stranger who races the peer to the port still loses to the peer's own connection.
// PeerFinished ends the wait early, as the peer's word that it has connected and sent everything.
//
// The abort (AbortAccept) is one-way: nothing in the listener clears it, so an abort made at any
// moment before or during the wait is never lost. A listener that was told to give up stays so; a
// new connection needs a new listener.
class TIdSimpleServer : public TIdTCPConnection {
 public:
  // ForeignPeerGrace's value for the strict rule.
  static constexpr int32_t kRefuseForeignPeers = -1;

  explicit TIdSimpleServer(TComponent* AOwner = nullptr);

  // Published settings.
  const std::string& BoundIP() const noexcept { return BoundIP_; }
  void SetBoundIP(std::string ip) { BoundIP_ = std::move(ip); }
  int32_t BoundPort() const noexcept { return BoundPort_; }
  void SetBoundPort(int32_t port) noexcept { BoundPort_ = port; }

  bool AbortRequested() const noexcept { return AbortRequested_; }
  // The longest wait of each readiness check in AcceptConnection, in ms, after which OnAcceptWait
  // fires (kNoTimeout: a check waits for a connection, an abort or the end of the whole wait; 0:
  // the checks do not wait, and follow one another at once). An abort ends a check at once
  // whatever its wait. 50 ms by default: the handler runs often, the processor stays idle.
  int32_t AcceptWait() const noexcept { return AcceptWait_; }
  void SetAcceptWait(int32_t wait) noexcept { AcceptWait_ = wait; }
  // The bound on the whole wait in AcceptConnection, in ms (kNoTimeout: none). When it runs out
  // without a connection from the allowed peer and before a held one's grace has ended,
  // AcceptConnection raises EIdAcceptTimeout, so that a peer that never connects cannot hang the
  // caller. 60 s by default.
  int32_t AcceptTimeout() const noexcept { return AcceptTimeout_; }
  void SetAcceptTimeout(int32_t timeout) noexcept { AcceptTimeout_ = timeout; }
  // The address a connection is taken from at once (empty: any); see the class comment.
  const std::string& AllowedPeerIP() const noexcept { return AllowedPeerIP_; }
  void SetAllowedPeerIP(std::string ip) { AllowedPeerIP_ = std::move(ip); }
  // How long, in ms, a connection from another address than AllowedPeerIP is held before it may
  // be taken, or kRefuseForeignPeers (the default) to close it unread; see the class comment. No
  // effect while AllowedPeerIP is empty.
  int32_t ForeignPeerGrace() const noexcept { return ForeignPeerGrace_; }
  void SetForeignPeerGrace(int32_t grace) noexcept { ForeignPeerGrace_ = grace; }
  const TIdAcceptWaitEvent& OnAcceptWait() const noexcept { return OnAcceptWait_; }
  void SetOnAcceptWait(TIdAcceptWaitEvent handler) { OnAcceptWait_ = std::move(handler); }
  TIdStackSocketHandle ListeningSocket() const noexcept { return ListeningSocket_; }
  bool Listening() const noexcept { return Listening_; }
  bool PeerHasFinished() const noexcept { return PeerFinished_; }

  // Also forgets the listening state (but neither an abort nor PeerFinished). An accepted
  // connection still held is closed rather than forgotten, so that no descriptor leaks; the
  // listening socket stays.
  void ClearConnectionState() override;
  // Makes a waiting AcceptConnection give up, and every later one on this listener. Safe to call
  // from another thread.
  virtual void AbortAccept();
  // The peer's word that it has connected and sent everything (an FTP server's completion reply):
  // the wait ends at its next step, after a last look at the connections waiting to be accepted.
  // The allowed peer's connection is taken if it came, else a connection held from another address
  // if it was the only one from elsewhere; with none AcceptConnection raises EIdNoDataConnection,
  // with two or more EIdDataConnectionAmbiguous. Meant for an OnAcceptWait handler; safe to call
  // from another thread. Like an abort, it holds for the rest of the listener's life.
  void PeerFinished() noexcept { PeerFinished_ = true; }
  // Binds, unless bound already, and listens with a backlog of 1. Afterwards SocketHandle's IP
  // and Port are the address and port to announce.
  virtual void BeginListening();
  // Makes the listening socket and binds it to BoundIP:BoundPort (0: the system chooses).
  virtual void BindListener();
  // Begins listening if needed, waits for a connection to take (see the class comment) and takes
  // it over as this object's own socket, then closes the listening socket. False when told to give
  // up (the handle then holds no socket). The listening socket is closed on every way out, a
  // timeout (EIdAcceptTimeout) and a failed accept included, and every connection accepted but not
  // kept is closed, never forgotten.
  virtual bool AcceptConnection();

 private:
  // What one AcceptConnection has met.
  struct TWait {
    // Connections that came from elsewhere than the allowed peer's address, and whether
    // SocketHandle holds the only one of them, unread.
    int32_t Foreign = 0;
    bool Holding = false;
    // When the one held may be taken.
    TDeadline GraceEnd;
  };
  // What TakeOne did with the connection it accepted.
  enum class TTaken { Peer, NotKept };

  // The wait itself: true once a connection is taken into SocketHandle, false when told to give
  // up. Raises EIdAcceptTimeout when the bound passes, and what PeerFinished and the grace's end
  // raise.
  bool Wait();
  // Accepts the waiting connection and sorts it by its peer's address: the allowed peer's is kept
  // in SocketHandle (and one held before is closed unread); one from elsewhere is closed unread,
  // or held in SocketHandle while it is the first from elsewhere and a grace is set.
  TTaken TakeOne(TWait& wait);
  // Makes the accepted connection SocketHandle's, closing one held before.
  void Keep(TIdSocketHandle& accepted, TWait& wait) noexcept;
  // Closes the connection held from elsewhere, if any.
  void CloseHeld(TWait& wait) noexcept;
  // Accepts whatever waits already, without waiting: Peer when the allowed peer's came.
  TTaken TakeWaiting(TWait& wait);
  // The end of the wait without the peer's connection: true when SocketHandle holds the only
  // connection from elsewhere, which is taken; otherwise raises EIdDataConnectionAmbiguous after
  // two or more from elsewhere with a grace set, EIdNoDataConnection for none that can be taken.
  bool Settle(const TWait& wait);
  // Whether the listening socket has a connection waiting (or is shut down) by the deadline.
  bool ListenerReadable(const TDeadline& deadline) const;
  // Whether the accepted connection comes from the address allowed (any, when none is set).
  bool IsAllowedPeer(const TIdSocketHandle& accepted) const;
  // Closes the listening socket, wherever it is held, and forgets its number.
  void CloseListeningSocket() noexcept;

  std::atomic<bool> AbortRequested_{false};
  std::atomic<bool> PeerFinished_{false};
  int32_t AcceptWait_ = 50;
  std::string BoundIP_;
  int32_t BoundPort_ = 0;
  TIdStackSocketHandle ListeningSocket_ = kInvalidSocket;
  bool Listening_ = false;
  int32_t AcceptTimeout_ = 60000;
  TIdAcceptWaitEvent OnAcceptWait_;
  std::string AllowedPeerIP_;
  int32_t ForeignPeerGrace_ = kRefuseForeignPeers;
};

}  // namespace varnel
