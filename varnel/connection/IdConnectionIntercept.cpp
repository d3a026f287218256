/*
 * Gives an intercept its defaults: notifications that do nothing and transfers that go straight to
 * the socket, so a subclass overrides only what it needs.
 */
#include "varnel/connection/IdConnectionIntercept.h"

#include "varnel/net/IdSocketHandle.h"
#include "varnel/net/IdStack.h"

namespace varnel {

void TIdConnectionIntercept::Connected(TIdSocketHandle& /*handle*/) {}
void TIdConnectionIntercept::Received(const char* /*data*/, int32_t /*count*/) {}
void TIdConnectionIntercept::Sent(const char* /*data*/, int32_t /*count*/) {}
void TIdConnectionIntercept::Disconnected() {}

long TIdConnectionIntercept::RecvInstead(TIdSocketHandle& handle, char* buffer, int32_t count) {
  // Without a bound there is no wait here; Recv itself may block.
  if (ReceiveDeadline_.Bounded() && !handle.Readable(ReceiveDeadline_)) {
    // ReceiveInto reads this code after the -1 and takes it for a timeout, keeping the connection
    // open.
    TIdStack::SetLastError(kWSAEWOULDBLOCK);
    return -1;
  }
  return handle.Recv(buffer, static_cast<size_t>(count));
}

long TIdConnectionIntercept::SendInstead(TIdSocketHandle& handle, const char* data, int32_t count) {
  return handle.Send(data, static_cast<size_t>(count));
}

}  // namespace varnel
