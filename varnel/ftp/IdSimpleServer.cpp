#include "varnel/ftp/IdSimpleServer.h"

#include <algorithm>

#include "varnel/ftp/IdFTPException.h"
#include "varnel/net/IdStack.h"
#include "varnel/net/SocketApi.h"
#include "varnel/runtime/Deadline.h"

namespace varnel {
namespace {

// How long one readiness check waits when AcceptWait asks for none: short enough for an abort to
// be seen promptly, long enough that a waiting transfer costs next to no processor time.
constexpr int32_t kAcceptSlice = 50;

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
  AbortRequested_ = false;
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
    SocketHandle().AllocateSocket();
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
  bool accepted = false;
  try {
    const TDeadline deadline = TDeadline::After(AcceptTimeout_);
    // A listener that accepted before holds its data socket and no listening socket: there is
    // nothing to wait on.
    while (!accepted && ListeningSocket_ != kInvalidSocket && WaitForConnection(deadline)) {
      accepted = TakeConnection();
    }
  } catch (...) {
    CloseListeningSocket();
    throw;
  }
  // Given up while holding a data socket that an earlier call accepted: closed, never forgotten.
  if (!accepted && SocketHandle().Handle() != ListeningSocket_) SocketHandle().CloseSocket();
  CloseListeningSocket();
  return accepted;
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

bool TIdSimpleServer::WaitForConnection(const TDeadline& deadline) {
  while (!AbortRequested_) {
    int32_t wait = AcceptWait_ > 0 ? AcceptWait_ : AcceptWait_ == 0 ? kAcceptSlice : kNoTimeout;
    if (deadline.Bounded()) {
      const int32_t left = deadline.MillisecondsLeft();
      if (left == 0) {
        // One last look, so that a connection already waiting is never turned away.
        if (SocketHandle().Readable(0)) return true;
        throw EIdAcceptTimeout();
      }
      wait = wait == kNoTimeout ? left : std::min(wait, left);
    }
    // An abort from another thread may have shut the listening socket down, which also makes it
    // readable: the flag, set first, tells the two apart.
    if (SocketHandle().Readable(wait)) return !AbortRequested_;
    if (OnAcceptWait_) OnAcceptWait_(*this);
  }
  return false;
}

bool TIdSimpleServer::IsAllowedPeer() const {
  return AllowedPeerIP_.empty() || SocketHandle().PeerIP() == AllowedPeerIP_;
}

bool TIdSimpleServer::TakeConnection() {
  try {
    SocketHandle().Accept(ListeningSocket_);
  } catch (const EIdSocketError& error) {
    // Accepted, but its local address could not be read: the connection is dead already (some
    // systems refuse the address of a connection reset before it was accepted). It is closed
    // here. A stranger's is forgotten and the wait goes on; otherwise the failure passes on, as a
    // failed accept's does.
    if (SocketHandle().Handle() != ListeningSocket_) {
      const bool stranger = !IsAllowedPeer();
      SocketHandle().CloseSocket();
      if (stranger) {
        SocketHandle().Attach(ListeningSocket_);
        return false;
      }
    } else if (IsGoneBeforeAccept(error.ErrorNumber())) {
      // Nothing was taken, and whose it was is unknown: the wait goes on within its bound, and
      // a server whose own connection died says so on the control connection.
      return false;
    }
    throw;
  }
  if (IsAllowedPeer()) return true;
  // Not the peer that was told to connect: closed unread.
  SocketHandle().CloseSocket();
  SocketHandle().Attach(ListeningSocket_);
  return false;
}

}  // namespace varnel
