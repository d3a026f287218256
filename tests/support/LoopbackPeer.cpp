#include "support/LoopbackPeer.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "support/LoopbackAddress.h"
#include "support/TestSocket.h"
#include "varnel/net/IdSocketHandle.h"
#include "varnel/net/IdStack.h"
#include "varnel/net/IdTCPClient.h"

namespace varnel::test {
namespace {

using Clock = std::chrono::steady_clock;
using socketapi::kNoSocket;

// Waits are cut into slices this long, so that the destructor's stop is seen promptly.
constexpr int kSliceMs = 20;

// Reads the last error itself, so call it before any other socket call can replace that error.
std::runtime_error SystemError(const char* what) {
  return std::runtime_error(std::string(what) + ": " + SocketErrorText(socketapi::LastError()));
}

}  // namespace

LoopbackPeer::LoopbackPeer(int boundMs) : BoundMs_(boundMs) {
  Address_ = ClaimLoopbackPort(0, Listener_);
  Port_ = BoundPort(Listener_);
}

LoopbackPeer::~LoopbackPeer() {
  // Stop_ comes first, or the join could last a whole bound; the sockets are closed only after the
  // join, as the worker may still be using them.
  Stop_ = true;
  if (Worker_.joinable()) Worker_.join();
  if (Socket_ != kNoSocket) socketapi::Close(Socket_);
  if (Listener_ != kNoSocket) socketapi::Close(Listener_);
}

// The bound applies to each wait, not to a whole transfer: every call starts a new deadline. With
// a bound of 1000 ms, a silent socket is polled about 50 times before the throw.
void LoopbackPeer::WaitFor(socketapi::TSocket socket, short events, const char* what) {
  if (socket == kNoSocket) throw std::runtime_error(std::string(what) + ": no connection");
  const auto deadline = Clock::now() + std::chrono::milliseconds(BoundMs_);
  while (true) {
    if (Stop_) throw std::runtime_error(std::string(what) + ": stopped");
    socketapi::TPollEntry entry{socket, events, 0};
    const int result = socketapi::Poll(&entry, 1, kSliceMs);
    // Error and hang-up events return here too; the caller's next socket call then reports them.
    if (result > 0) return;
    if (result < 0 && socketapi::LastError() != kWSAEINTR) throw SystemError(what);
    if (Clock::now() >= deadline) {
      throw std::runtime_error(std::string(what) + ": no progress within " +
                               std::to_string(BoundMs_) + " ms");
    }
  }
}

void LoopbackPeer::Connect(TIdTCPClient& client) {
  client.SetHost(Address_);
  client.SetPort(Port_);
  // One thread can do both steps: the system completes the handshake from the listener's backlog,
  // before Accept runs.
  client.OpenConnection();
  Accept();
}

void LoopbackPeer::Accept() {
  WaitFor(Listener_, socketapi::kPollIn, "accept");
  socketapi::TAddress from;
  const socketapi::TSocket socket = socketapi::Accept(Listener_, &from);
  if (socket == kNoSocket) throw SystemError("accept");
  if (Socket_ != kNoSocket) socketapi::Close(Socket_);
  Socket_ = socket;
  ClientAddress_ = socketapi::FormatAddress(from);
  ClientPort_ = from.Port;
}

void LoopbackPeer::CloseListener() {
  if (Listener_ != kNoSocket) socketapi::Close(Listener_);
  Listener_ = kNoSocket;
}

void LoopbackPeer::Send(std::string_view bytes) { SendPieces(bytes, bytes.size()); }

// Ten bytes in pieces of 4 end at 4, 8 and 10, with a pause before the second and third. A partial
// send goes on to the same piece end without pausing.
void LoopbackPeer::SendPieces(std::string_view bytes, std::size_t pieceSize,
                              int pauseMicroseconds) {
  // A size of 0 would never move pieceEnd, and the loop would not end.
  pieceSize = std::max<std::size_t>(pieceSize, 1);
  std::size_t sent = 0;
  std::size_t pieceEnd = 0;
  while (sent < bytes.size()) {
    if (sent == pieceEnd) {
      if (sent > 0 && pauseMicroseconds > 0) {
        // Pause in slices, so that a stop is seen.
        const auto until = Clock::now() + std::chrono::microseconds(pauseMicroseconds);
        while (Clock::now() < until && !Stop_) std::this_thread::sleep_until(until);
      }
      pieceEnd = std::min(bytes.size(), sent + pieceSize);
    }
    WaitFor(Socket_, socketapi::kPollOut, "send");
    const long n = socketapi::Send(Socket_, bytes.data() + sent, pieceEnd - sent);
    if (n < 0) {
      // The socket blocks, yet a wait may report an error that the send then meets.
      const int32_t error = socketapi::LastError();
      if (error == kWSAEINTR || error == kWSAEWOULDBLOCK) continue;
      throw SystemError("send");
    }
    sent += static_cast<std::size_t>(n);
  }
}

// Returns fewer than `count` bytes only when the client has ended its stream. Bytes beyond `count`
// stay in the socket for the next call.
std::string LoopbackPeer::Receive(std::size_t count) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < count) {
    WaitFor(Socket_, socketapi::kPollIn, "receive");
    const long n = socketapi::Recv(Socket_, buffer, std::min(sizeof buffer, count - bytes.size()));
    if (n < 0) {
      const int32_t error = socketapi::LastError();
      if (error == kWSAEINTR || error == kWSAEWOULDBLOCK) continue;
      throw SystemError("receive");
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::string LoopbackPeer::ReceiveUntilClosed() {
  std::string bytes;
  while (true) {
    // An empty piece can only mean the end: a stream of 70000 bytes gives 65536, then 4464, then
    // nothing.
    std::string piece = Receive(65536);
    if (piece.empty()) return bytes;
    bytes += piece;
  }
}

void LoopbackPeer::Close() {
  // Only the sending side: bytes that the client sends afterwards are still taken (a full close
  // would answer them with a reset), and Receive can go on reading them.
  if (Socket_ != kNoSocket && socketapi::Shutdown(Socket_, socketapi::TShutdown::Send) != 0) {
    throw SystemError("shutdown");
  }
}

void LoopbackPeer::Reset() {
  // Socket_ is emptied in the same step, so the destructor does not close the handle again.
  if (Socket_ != kNoSocket) CloseWithReset(std::exchange(Socket_, kNoSocket));
}

void LoopbackPeer::Background(std::function<void(LoopbackPeer&)> work) {
  // Assigning to a thread that is still joinable would terminate the process, so earlier work is
  // finished first.
  Join();
  Worker_ = std::thread([this, work = std::move(work)] {
    try {
      work(*this);
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(Mutex_);
      Errors_.emplace_back(e.what());
    }
  });
}

// The work itself must not call this, nor Errors or Background, since a thread cannot join itself.
void LoopbackPeer::Join() {
  if (Worker_.joinable()) Worker_.join();
}

std::string LoopbackPeer::Errors() {
  Join();
  std::lock_guard<std::mutex> lock(Mutex_);
  std::string text;
  for (const std::string& error : Errors_) text += (text.empty() ? "" : "\n") + error;
  return text;
}

bool WaitForPending(TIdTCPConnection& connection, int32_t count, int boundMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(boundMs);
  // The count is tested before the time, so bytes already pending give true even with a bound of
  // 0.
  while (connection.PendingCount() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !connection.IsConnected()) return false;
    connection.ReceiveChunk(false, static_cast<int32_t>(left), true, nullptr);
  }
  return true;
}

void RecordingIntercept::Connected(TIdSocketHandle& handle) {
  ConnectedPeers.push_back(handle.PeerIP());
}

void RecordingIntercept::Received(const char* data, int32_t count) {
  // A negative count would turn into a huge size_t, so it is recorded as an empty chunk.
  ReceivedChunks.emplace_back(data, static_cast<std::size_t>(std::max(count, 0)));
}

void RecordingIntercept::Sent(const char* data, int32_t count) {
  SentChunks.emplace_back(data, static_cast<std::size_t>(std::max(count, 0)));
}

void RecordingIntercept::Disconnected() { ++DisconnectedCount; }

long RecordingIntercept::RecvInstead(TIdSocketHandle& handle, char* buffer, int32_t count) {
  ReceiveSizes.push_back(count);
  return TIdConnectionIntercept::RecvInstead(handle, buffer, count);
}

long RecordingIntercept::SendInstead(TIdSocketHandle& handle, const char* data, int32_t count) {
  // Logged before the send, so this holds what was offered, even if the send takes less or fails.
  SendCalls.emplace_back(data, static_cast<std::size_t>(count));
  return TIdConnectionIntercept::SendInstead(handle, data, count);
}

void RecordReceives(TIdTCPConnection& connection, RecordingIntercept& intercept) {
  intercept.SetInterceptsReceive(true);
  connection.SetIntercept(&intercept);
  connection.SetInterceptEnabled(true);
}

}  // namespace varnel::test
