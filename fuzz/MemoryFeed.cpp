/*
 * Plays the peer by shrinking a view of its bytes as the connection receives and appending what it
 * sends to a string.
 */
#include "fuzz/MemoryFeed.h"

#include <algorithm>
#include <cstring>

#include "varnel/connection/IdTCPConnection.h"

namespace varnel::fuzz {

void TMemoryFeed::Connect(TIdTCPConnection& connection) {
  SetInterceptsReceive(true);
  SetInterceptsSend(true);
  connection.SetIntercept(this);
  connection.SetInterceptEnabled(true);
  connection.OpenOnIntercept();
}

long TMemoryFeed::RecvInstead(TIdSocketHandle& /*handle*/, char* buffer, int32_t count) {
  // With 10 bytes left and a count of 4, successive calls return 4, 4, 2, then 0.
  const size_t n = count > 0 ? std::min(Rest_.size(), static_cast<size_t>(count)) : 0;
  if (n > 0) std::memcpy(buffer, Rest_.data(), n);
  Rest_.remove_prefix(n);
  return static_cast<long>(n);
}

long TMemoryFeed::SendInstead(TIdSocketHandle& /*handle*/, const char* data, int32_t count) {
  // A negative count would become a huge size in the cast below.
  if (count <= 0) return 0;
  Sent_.append(data, static_cast<size_t>(count));
  return count;
}

}  // namespace varnel::fuzz
