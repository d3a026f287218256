#include "varnel/ftp/IdSimpleServer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "varnel/connection/IdException.h"

namespace varnel {
namespace {

// How long one readiness check waits when AcceptWait asks for none: short enough for an abort to
// be seen promptly, long enough that a waiting transfer costs next to no processor time.
constexpr int32_t kAcceptSlice = 50;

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
  using Clock = std::chrono::steady_clock;
  const bool bounded = AcceptTimeout_ >= 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(bounded ? AcceptTimeout_ : 0);
  bool pending = false;
  while (!AbortRequested_ && !pending) {
    int32_t wait = AcceptWait_ > 0 ? AcceptWait_ : AcceptWait_ == 0 ? kAcceptSlice : kNoTimeout;
    if (bounded) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // One last look, so that a connection already waiting is never turned away.
        pending = SocketHandle().Readable(0);
        if (!pending) throw EIdAcceptTimeout();
        break;
      }
      wait = wait == kNoTimeout ? static_cast<int32_t>(left)
                                : static_cast<int32_t>(std::min<int64_t>(wait, left));
    }
    pending = SocketHandle().Readable(wait);
    if (!pending && OnAcceptWait_) OnAcceptWait_(*this);
  }
  if (pending) SocketHandle().Accept(ListeningSocket_);
  close(ListeningSocket_);
  ListeningSocket_ = kInvalidSocket;
  if (!pending) SocketHandle().Reset();
  return pending;
}

}  // namespace varnel
