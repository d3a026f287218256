#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "varnel/connection/IdConnectionIntercept.h"
#include "varnel/net/IdTCPClient.h"
#include "varnel/net/SocketApi.h"

namespace varnel::test {

// The far end of one TCP connection on a loopback address of the test's own, driven from the test
// thread (or from one background thread of its own, for peers that must act while the library
// blocks).
//
// It listens on a random 127.x.y.z address with a port that the system chooses; Connect points a
// TIdTCPClient at it, opens the connection and accepts it. Every wait is bounded by `boundMs`: a
// bound that passes raises std::runtime_error on the test thread, and in the background thread it
// ends the work and is recorded in Errors(). The destructor stops the background work and closes
// every socket.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(int boundMs = 10000);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  const std::string& Address() const noexcept { return Address_; }
  int Port() const noexcept { return Port_; }
  // The accepted socket, socketapi::kNoSocket before Accept and after Reset.
  socketapi::TSocket Socket() const noexcept { return Socket_; }
  // The address and port the accepted connection comes from (the client's local end).
  const std::string& ClientAddress() const noexcept { return ClientAddress_; }
  int ClientPort() const noexcept { return ClientPort_; }

  // Sets the client's Host and Port to this peer, calls OpenConnection and accepts the connection.
  void Connect(TIdTCPClient& client);
  // Accepts one waiting connection; the listening socket stays open.
  void Accept();
  // Closes the listening socket, so that later connects to Address():Port() are refused.
  void CloseListener();

  // Sends all bytes at once.
  void Send(std::string_view bytes);
  // Sends all bytes in pieces of `pieceSize` bytes with a pause of `pauseMicroseconds` after each
  // but the last, so that the reader meets short reads. Blocks the caller; see Background.
  void SendPieces(std::string_view bytes, std::size_t pieceSize, int pauseMicroseconds = 1000);
  // Receives exactly `count` bytes, or fewer when the client closes first.
  std::string Receive(std::size_t count);
  // Receives until the client closes its sending side.
  std::string ReceiveUntilClosed();

  // An orderly close: the client reads the end of the stream.
  void Close();
  // Ends the connection with a reset (SO_LINGER 0).
  void Reset();

  // Runs `work` (which may call the methods above) on a thread of its own; Join waits for it. Only
  // one background work at a time; the test thread must not use the peer meanwhile.
  void Background(std::function<void(LoopbackPeer&)> work);
  void Join();
  // What went wrong in background work, joined by LF; empty when nothing did. Joins first.
  std::string Errors();

 private:
  void WaitFor(socketapi::TSocket socket, short events, const char* what);

  int BoundMs_;
  std::string Address_;
  int Port_ = 0;
  socketapi::TSocket Listener_ = socketapi::kNoSocket;
  socketapi::TSocket Socket_ = socketapi::kNoSocket;
  std::string ClientAddress_;
  int ClientPort_ = 0;
  std::atomic<bool> Stop_{false};
  std::thread Worker_;
  std::mutex Mutex_;
  std::vector<std::string> Errors_;
};

// A client connected to a peer of its own. The peer is declared first, so the client closes its end
// before the peer's background work is stopped.
struct LoopbackLink {
  LoopbackLink() { peer.Connect(client); }
  LoopbackPeer peer;
  TIdTCPClient client;
};

// Receives into the connection's PendingInput until it holds at least `count` bytes; false when
// the connection closes or `boundMs` passes first.
bool WaitForPending(TIdTCPConnection& connection, int32_t count, int boundMs = 10000);

// An intercept that records what passes through a connection: the hooks it is called with, and,
// with InterceptsReceive or InterceptsSend set, each receive and send it makes on the connection's
// behalf through the socket.
class RecordingIntercept : public TIdConnectionIntercept {
 public:
  using TIdConnectionIntercept::TIdConnectionIntercept;

  void Connected(TIdSocketHandle& handle) override;
  void Received(const char* data, int32_t count) override;
  void Sent(const char* data, int32_t count) override;
  void Disconnected() override;
  long RecvInstead(TIdSocketHandle& handle, char* buffer, int32_t count) override;
  long SendInstead(TIdSocketHandle& handle, const char* data, int32_t count) override;

  // The peer address the Connected hook saw on the handle, one entry per call.
  std::vector<std::string> ConnectedPeers;
  // The bytes of each Received and Sent hook, in order.
  std::vector<std::string> ReceivedChunks;
  std::vector<std::string> SentChunks;
  int DisconnectedCount = 0;
  // The count asked of each RecvInstead, and the bytes handed to each SendInstead.
  std::vector<int32_t> ReceiveSizes;
  std::vector<std::string> SendCalls;
};

// Sets InterceptsReceive on `intercept`, then puts it on the connection, enabled: every receive the
// connection makes goes through it, so its ReceiveSizes tell what each receive asked for. The
// intercept must outlive the connection's use of it.
void RecordReceives(TIdTCPConnection& connection, RecordingIntercept& intercept);

}  // namespace varnel::test
