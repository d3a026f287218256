#include "varnel/ftp/IdSimpleServer.h"

#include <algorithm>

#include "varnel/ftp/IdFTPException.h"
#include "varnel/net/IdSocketException.h"
#include "varnel/net/IdStack.h"
#include "varnel/net/SocketApi.h"
#include "varnel/runtime/Deadline.h"

namespace varnel {
namespace {

// How long one readiness check waits when AcceptWait asks for none: short enough for an abort to
// be seen promptly, long enough that a waiting transfer costs next to no processor time.
constexpr int32_t kAcceptSlice = 50;
// The most connections one last look takes off the queue, so that a flood of them cannot hold it.
constexpr int kLastLookConnections = 16;

// Some systems fail the accept of a connection that was reset while it waited, and give no peer
// address for it.
bool IsGoneBeforeAccept(int32_t errorNumber) {
  return errorNumber == kWSAECONNABORTED || errorNumber == kWSAECONNRESET ||
         errorNumber == kWSAENOTCONN;
}

// The shorter of two waits in ms, kNoTimeout being the longest.
int32_t Shorter(int32_t a, int32_t b) {
  if (a == kNoTimeout) return b;
  if (b == kNoTimeout) return a;
  return std::min(a, b);
}

// A socket, by its number, that is closed on every way out unless let go.
class TOwnedSocket {
 public:
  explicit TOwnedSocket(TIdStackSocketHandle socket) noexcept : Socket_(socket) {}
  TOwnedSocket(const TOwnedSocket&) = delete;
  TOwnedSocket& operator=(const TOwnedSocket&) = delete;
  ~TOwnedSocket() {
    if (Socket_ != kInvalidSocket) socketapi::Close(Socket_);
  }
  void Release() noexcept { Socket_ = kInvalidSocket; }

 private:
  TIdStackSocketHandle Socket_;
};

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
    int32_t slice = AcceptWait_ > 0 ? AcceptWait_ : AcceptWait_ == 0 ? kAcceptSlice : kNoTimeout;
    if (grace && wait.Foreign > 0) slice = Shorter(slice, wait.GraceEnd.MillisecondsLeft());
    if (deadline.Bounded()) {
      const int32_t left = deadline.MillisecondsLeft();
      if (left == 0) {
        // One last look, so that the peer's connection already waiting is never turned away.
        if (TakeWaiting(wait) == TTaken::Peer) return true;
        if (AbortRequested_) return false;
        throw EIdAcceptTimeout();
      }
      slice = Shorter(slice, left);
    }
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

bool TIdSimpleServer::ListenerReadable(int32_t wait) const {
  socketapi::TPollEntry entry{ListeningSocket_, socketapi::kPollIn, 0};
  return socketapi::Poll(&entry, 1, wait == kNoTimeout ? -1 : std::max(wait, 0)) > 0;
}

TIdSimpleServer::TTaken TIdSimpleServer::TakeWaiting(TWait& wait) {
  for (int i = 0; i < kLastLookConnections && !AbortRequested_ && ListenerReadable(0); ++i) {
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

bool TIdSimpleServer::IsAllowedPeer() const {
  return AllowedPeerIP_.empty() || SocketHandle().PeerIP() == AllowedPeerIP_;
}

TIdSimpleServer::TTaken TIdSimpleServer::TakeOne(TWait& wait) {
  // The handle holds the listening socket, nothing, or the one connection held from elsewhere. An
  // accept puts the new connection in its place, so the one held is closed, unread, unless the
  // accept fails outright: then the handle is as it was.
  const TIdStackSocketHandle before = SocketHandle().Handle();
  TOwnedSocket held(wait.Holding ? before : kInvalidSocket);
  wait.Holding = false;
  try {
    SocketHandle().Accept(ListeningSocket_);
  } catch (const EIdSocketError& error) {
    if (SocketHandle().Handle() == before) {
      held.Release();
      wait.Holding = before != ListeningSocket_ && before != kInvalidSocket;
      // Nothing was taken, and whose it was is unknown: the wait goes on within its bound, and a
      // peer whose own connection died says so its own way (an FTP server on its control
      // connection). Any other failure of the accept passes on.
      if (IsGoneBeforeAccept(error.ErrorNumber())) return TTaken::NotKept;
      throw;
    }
    // Accepted, but its local address could not be read: the connection is dead already (some
    // systems refuse the address of a connection reset before it was accepted). The peer's own
    // fails the wait as a failed accept does; one from elsewhere counts as such.
    const bool fromPeer = IsAllowedPeer();
    SocketHandle().CloseSocket();
    if (fromPeer) throw;
    ++wait.Foreign;
    return TTaken::NotKept;
  }
  if (IsAllowedPeer()) return TTaken::Peer;
  ++wait.Foreign;
  if (wait.Foreign == 1 && ForeignPeerGrace_ >= 0) {
    // The first from elsewhere, with a grace: held, unread.
    wait.Holding = true;
    wait.GraceEnd = TDeadline::After(ForeignPeerGrace_);
    return TTaken::NotKept;
  }
  // Refused by the strict rule, or not the only one from elsewhere: closed unread, as is the one
  // held before.
  SocketHandle().CloseSocket();
  return TTaken::NotKept;
}

}  // namespace varnel
