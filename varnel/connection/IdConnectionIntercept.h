#pragma once

#include <cstdint>

#include "varnel/connection/IdComponent.h"
#include "varnel/runtime/Deadline.h"

namespace varnel {

class TIdSocketHandle;

// An optional observer of a connection's traffic that may also take over its sending and
// receiving (to transform or record bytes, say). A connection calls these hooks only while its
// InterceptEnabled is true. The intercept is not owned by the connection; destroying it clears
// the connection's Intercept.
class TIdConnectionIntercept : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;

  // Whether RecvInstead and SendInstead replace the socket's own receive and send.
  bool InterceptsReceive() const noexcept { return InterceptsReceive_; }
  void SetInterceptsReceive(bool value) noexcept { InterceptsReceive_ = value; }
  bool InterceptsSend() const noexcept { return InterceptsSend_; }
  void SetInterceptsSend(bool value) noexcept { InterceptsSend_ = value; }

  // The connection has connected out; the handle holds the socket.
  virtual void Connected(TIdSocketHandle& handle);
  // Bytes have been received (after any RecvInstead) or handed to one send.
  virtual void Received(const char* data, int32_t count);
  virtual void Sent(const char* data, int32_t count);
  // The connection has dropped its socket (also called when it was not open).
  virtual void Disconnected();
  // Receive or send in place of the socket, with the socket's conventions: the byte count, 0 for
  // the peer's close, -1 on failure with the error left where TIdStack::LastError reads it (errno
  // here). By default they use the socket itself.
  virtual long RecvInstead(TIdSocketHandle& handle, char* buffer, int32_t count);
  virtual long SendInstead(TIdSocketHandle& handle, const char* data, int32_t count);
  // The moment by which a RecvInstead must end, set by the connection before each call. An
  // intercept that takes over receiving waits itself (it may hold bytes the socket no longer
  // shows, or need several receives for one piece of what it gives), and no longer: the default
  // receive waits for the socket within it. A receive that gets nothing by then fails with
  // kWSAEWOULDBLOCK.
  const TDeadline& ReceiveDeadline() const noexcept { return ReceiveDeadline_; }
  void SetReceiveDeadline(const TDeadline& deadline) noexcept { ReceiveDeadline_ = deadline; }

 private:
  bool InterceptsReceive_ = false;
  bool InterceptsSend_ = false;
  TDeadline ReceiveDeadline_;
};

}  // namespace varnel
