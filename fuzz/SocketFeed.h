#pragma once

#include <string>
#include <string_view>
#include <thread>

namespace varnel::fuzz {

// A connected pair of stream sockets (socketpair, nothing on any network) that plays a peer: it
// sends the given bytes down its end and then shuts down its sending direction, so that the other
// end, handed to a connection, receives exactly those bytes followed by the peer's close.
//
// What the socket buffer takes at once is sent at construction; the rest goes out from a thread of
// its own, so the feed never waits on the reader. The connection that holds the other end must be
// destroyed (closing that end) before the feed: a writer still blocked on a reader that stopped
// reading is released only by that close.
class TSocketFeed {
 public:
  explicit TSocketFeed(std::string_view bytes);
  TSocketFeed(const TSocketFeed&) = delete;
  TSocketFeed& operator=(const TSocketFeed&) = delete;
  ~TSocketFeed();

  // The descriptor of the connection's end; whoever takes it owns it from then on.
  int TakeConnectionEnd() noexcept;
  // Everything the connection has sent to the peer so far, without waiting.
  std::string SentByConnection();

 private:
  int ConnectionEnd_ = -1;
  int PeerEnd_ = -1;
  std::string Rest_;
  std::thread Writer_;
};

}  // namespace varnel::fuzz
