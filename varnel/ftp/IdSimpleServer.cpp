#include "varnel/ftp/IdSimpleServer.h"

#include "varnel/ftp/IdFTPException.h"
#include "varnel/net/IdSocketException.h"
#include "varnel/net/IdStack.h"
#include "varnel/net/SocketApi.h"
#include "varnel/runtime/Deadline.h"

namespace varnel {
namespace {

// The most connections one last look takes off the queue, so that a flood of them cannot hold it.
constexpr int kLastLookConnections = 16;

// Some systems fail the accept of a connection that was reset while it waited, and give no peer
// address for it.
bool IsGoneBeforeAccept(int32_t errorNumber) {
  return errorNumber == kWSAECONNABORTED || errorNumber == kWSAECONNRESET ||
         errorNumber == kWSAENOTCONN;
}

}  // namespace

TIdSimpleServer::TIdSimpleServer(TComponent* AOwner) : TIdTCPConnection(AOwner) {}

void TIdSimpleServer::ClearConnectionState() {
  if (SocketHandle().HandleAllocated() && SocketHandle().Handle() != ListeningSocket_) {
    SocketHandle().CloseSocket();
  }
  TIdTCPConnection::ClearConnectionState();
  Listening_ = false;
}

void TIdSimpleServer::AbortAccept() { AbortRequested_ = true; }

void TIdSimpleServer::BeginListening() {
  ClearConnectionState();
  if (ListeningSocket_ == kInvalidSocket) {
    BindListener();
  } else {
    // Bound before: listen on the socket we have rather than on none.
    SocketHandle().Attach(ListeningSocket_);
  }
  SocketHandle().Listen(1);
  Listening_ = true;
}

void TIdSimpleServer::BindListener() {
  try {
    SocketHandle().AllocateSocket(TIdSocketHandle::VersionOf(BoundIP_));
    ListeningSocket_ = SocketHandle().Handle();
    SocketHandle().SetIP(BoundIP_);
    SocketHandle().SetPort(BoundPort_);
    SocketHandle().Bind();
  } catch (...) {
    ListeningSocket_ = kInvalidSocket;
    throw;
  }
}

bool TIdSimpleServer::AcceptConnection() {
  if (!Listening_) BeginListening();
  bool taken = false;
  try {
    // A listener that accepted before holds its data socket and no listening socket: there is
    // nothing to wait on.
    taken = ListeningSocket_ != kInvalidSocket && Wait();
  } catch (...) {
    // A connection held from elsewhere is closed unread with the listening socket.
    if (SocketHandle().Handle() != ListeningSocket_) SocketHandle().CloseSocket();
    CloseListeningSocket();
    throw;
  }
  // Given up while holding a connection (held from elsewhere, or accepted by an earlier call):
  // closed, never forgotten.
  if (!taken && SocketHandle().Handle() != ListeningSocket_) SocketHandle().CloseSocket();
  CloseListeningSocket();
  return taken;
}

void TIdSimpleServer::CloseListeningSocket() noexcept {
  if (ListeningSocket_ == kInvalidSocket) return;
  if (SocketHandle().Handle() == ListeningSocket_) {
    SocketHandle().CloseSocket();
  } else {
    socketapi::Close(ListeningSocket_);
  }
  ListeningSocket_ = kInvalidSocket;
}

bool TIdSimpleServer::Wait() {
  const TDeadline deadline = TDeadline::After(AcceptTimeout_);
  const bool grace = !AllowedPeerIP_.empty() && ForeignPeerGrace_ >= 0;
  TWait wait;
  while (!AbortRequested_) {
    // The peer is done, or the grace of a connection from elsewhere is over: whatever waits
    // already is looked at once more, then the wait ends either way.
    if (PeerFinished_ || (grace && wait.Foreign > 0 && wait.GraceEnd.Passed())) {
      if (TakeWaiting(wait) == TTaken::Peer) return true;
      if (AbortRequested_) return false;
      return Settle(wait);
    }
    if (deadline.Passed()) {
      // One last look, so that the peer's connection already waiting is never turned away.
      if (TakeWaiting(wait) == TTaken::Peer) return true;
      if (AbortRequested_) return false;
      throw EIdAcceptTimeout();
    }
    // Each check waits no longer than its slice, the grace of a connection held and the bound.
    TDeadline slice = TDeadline::Earlier(TDeadline::After(AcceptWait_), deadline);
    if (grace && wait.Foreign > 0) slice = TDeadline::Earlier(slice, wait.GraceEnd);
    // An abort from another thread may have shut the listening socket down, which also makes it
    // readable: the flag, set first, tells the two apart.
    if (ListenerReadable(slice)) {
      if (AbortRequested_) return false;
      if (TakeOne(wait) == TTaken::Peer) return true;
    } else if (OnAcceptWait_) {
      OnAcceptWait_(*this);
    }
  }
  return false;
}

bool TIdSimpleServer::ListenerReadable(const TDeadline& deadline) const {
  socketapi::TPollEntry entry{ListeningSocket_, socketapi::kPollIn, 0};
  return socketapi::Poll(&entry, 1, deadline.WaitTime()) > 0;
}

TIdSimpleServer::TTaken TIdSimpleServer::TakeWaiting(TWait& wait) {
  const TDeadline noWait = TDeadline::After(0);
  for (int i = 0; i < kLastLookConnections && !AbortRequested_ && ListenerReadable(noWait); ++i) {
    if (TakeOne(wait) == TTaken::Peer) return TTaken::Peer;
  }
  return TTaken::NotKept;
}

bool TIdSimpleServer::Settle(const TWait& wait) {
  // SocketHandle holds it.
  if (wait.Holding) return true;
  if (wait.Foreign >= 2 && ForeignPeerGrace_ >= 0) throw EIdDataConnectionAmbiguous(wait.Foreign);
  throw EIdNoDataConnection();
}

bool TIdSimpleServer::IsAllowedPeer(const TIdSocketHandle& accepted) const {
  return AllowedPeerIP_.empty() || accepted.PeerIP() == AllowedPeerIP_;
}

void TIdSimpleServer::CloseHeld(TWait& wait) noexcept {
  if (wait.Holding) SocketHandle().CloseSocket();
  wait.Holding = false;
}

void TIdSimpleServer::Keep(TIdSocketHandle& accepted, TWait& wait) noexcept {
  CloseHeld(wait);
  SocketHandle().TakeOver(accepted);
}

TIdSimpleServer::TTaken TIdSimpleServer::TakeOne(TWait& wait) {
  TIdSocketHandle accepted;
  int32_t dead = 0;
  try {
    dead = accepted.Accept(ListeningSocket_);
  } catch (const EIdSocketError& error) {
    // Nothing was taken, and whose it was is unknown: the wait goes on within its bound, and a
    // peer whose own connection died says so its own way (an FTP server on its control
    // connection). Any other failure of the accept passes on.
    if (IsGoneBeforeAccept(error.ErrorNumber())) return TTaken::NotKept;
    throw;
  }
  if (IsAllowedPeer(accepted)) {
    // The peer's own connection, dead already, fails the wait as a failed accept does.
    if (dead != 0) TIdStack::RaiseSocketError(dead);
    Keep(accepted, wait);
    return TTaken::Peer;
  }
  ++wait.Foreign;
  if (dead == 0 && wait.Foreign == 1 && ForeignPeerGrace_ >= 0) {
    // The first from elsewhere, with a grace: held, unread.
    Keep(accepted, wait);
    wait.Holding = true;
    wait.GraceEnd = TDeadline::After(ForeignPeerGrace_);
    return TTaken::NotKept;
  }
  // Refused by the strict rule, dead, or not the only one from elsewhere: closed unread with
  // `accepted`, as is the one held before.
  CloseHeld(wait);
  return TTaken::NotKept;
}

}  // namespace varnel
