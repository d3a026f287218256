#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "varnel/connection/IdConnectionIntercept.h"

namespace varnel {
class TIdTCPConnection;
}

namespace varnel::fuzz {

// A peer held in memory: it has sent the given bytes and then closed, and it takes whatever the
// connection sends. It is the connection's intercept, taking over receiving and sending, and the
// connection is opened on it alone (OpenOnIntercept), with no socket: no byte of the traffic and
// no step of the connection's life goes through the system. A receive copies the next bytes (0
// once all are taken, which the connection reads as the peer's close) and a send is kept whole.
//
// The bytes must outlive the feed. The feed may go before or after the connection (the
// connection forgets an intercept that is destroyed).
class TMemoryFeed : public TIdConnectionIntercept {
 public:
  explicit TMemoryFeed(std::string_view bytes) : Rest_(bytes) {}

  // Makes the feed the connection's intercept, enabled for receiving and sending, and opens the
  // connection on it.
  void Connect(TIdTCPConnection& connection);
  // Everything the connection has sent to the peer so far.
  const std::string& SentByConnection() const noexcept { return Sent_; }

  long RecvInstead(TIdSocketHandle& handle, char* buffer, int32_t count) override;
  long SendInstead(TIdSocketHandle& handle, const char* data, int32_t count) override;

 private:
  std::string_view Rest_;
  std::string Sent_;
};

}  // namespace varnel::fuzz
