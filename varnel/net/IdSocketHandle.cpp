#include "varnel/net/IdSocketHandle.h"

#include <algorithm>
#include <type_traits>

#include "varnel/net/IdSocketException.h"
#include "varnel/net/IdStack.h"
#include "varnel/net/SocketApi.h"

namespace varnel {
namespace {

namespace api = socketapi;
static_assert(std::is_same_v<TIdStackSocketHandle, api::TSocket> &&
              kInvalidSocket == api::kNoSocket);

api::TFamily FamilyOf(TIdIPVersion version) {
  return version == TIdIPVersion::IPv6 ? api::TFamily::IPv6 : api::TFamily::IPv4;
}

// The address of `ip` (empty: every local address of the family) and `port`, for a socket of
// `version`.
api::TAddress MakeAddress(const std::string& ip, int32_t port, TIdIPVersion version) {
  api::TAddress address;
  address.Family = FamilyOf(version);
  if (!ip.empty() && !api::ParseAddress(ip, address)) {
    TIdStack::RaiseSocketError(kWSAEADDRNOTAVAIL);
  }
  if (address.Family != FamilyOf(version)) TIdStack::RaiseSocketError(kWSAEAFNOSUPPORT);
  address.Port = static_cast<uint16_t>(port);
  return address;
}

// Raises EIdSocketError for a system call that gave -1. Called straight after the call, so that
// the error it reads is that call's.
void CheckCall(long result) {
  if (result == -1) TIdStack::RaiseSocketError(TIdStack::LastError());
}

void Unpack(const api::TAddress& address, std::string& ip, int32_t& port) {
  ip = api::FormatAddress(address);
  port = address.Port;
}

}  // namespace

TIdSocketHandle::~TIdSocketHandle() { CloseSocket(); }

void TIdSocketHandle::AllocateSocket(TIdIPVersion version) {
  CloseSocket();
  const TIdStackSocketHandle handle = api::OpenStream(FamilyOf(version));
  if (handle == kInvalidSocket) throw EIdInvalidSocket();
  SetHandle(handle);
  IPVersion_ = version;
}

TIdIPVersion TIdSocketHandle::VersionOf(const std::string& ip) noexcept {
  api::TAddress address;
  return api::ParseAddress(ip, address) && address.Family == api::TFamily::IPv6
             ? TIdIPVersion::IPv6
             : TIdIPVersion::IPv4;
}

void TIdSocketHandle::Bind() {
  if (api::Bind(Handle_, MakeAddress(IP_, Port_, IPVersion_)) != 0) {
    const int32_t error = TIdStack::LastError();
    if (error == kWSAEADDRINUSE) throw EIdCouldNotBindSocket();
    TIdStack::RaiseSocketError(error);
  }
  ReadLocalAddress();
}

void TIdSocketHandle::Listen(int backlog) { CheckCall(api::Listen(Handle_, backlog)); }

int32_t TIdSocketHandle::Accept(TIdStackSocketHandle listener) {
  // The peer's address comes with the connection: a peer that resets it at once still has one,
  // so that a listener can tell whose connection it was.
  api::TAddress peer;
  const TIdStackSocketHandle handle = api::Accept(listener, &peer);
  if (handle == kInvalidSocket) TIdStack::RaiseSocketError(TIdStack::LastError());
  SetHandle(handle);
  IPVersion_ = peer.Family == api::TFamily::IPv6 ? TIdIPVersion::IPv6 : TIdIPVersion::IPv4;
  Unpack(peer, PeerIP_, PeerPort_);
  api::TAddress local;
  if (api::LocalAddress(Handle_, local) != 0) return TIdStack::LastError();
  Unpack(local, IP_, Port_);
  return 0;
}

void TIdSocketHandle::TakeOver(TIdSocketHandle& other) noexcept {
  const int32_t receiveTimeout = other.ReceiveTimeout_;
  SetHandle(other.Handle_);
  IPVersion_ = other.IPVersion_;
  ReceiveTimeout_ = receiveTimeout;
  IP_ = std::move(other.IP_);
  Port_ = other.Port_;
  PeerIP_ = std::move(other.PeerIP_);
  PeerPort_ = other.PeerPort_;
  other.Reset();
}

void TIdSocketHandle::Attach(TIdStackSocketHandle handle) {
  SetHandle(handle);
  ReadLocalAddress();
  IPVersion_ = VersionOf(IP_);
}

void TIdSocketHandle::Connect(const std::string& ip, int32_t port, int32_t timeout) {
  if (port < 1 || port > 65535) TIdStack::RaiseSocketError(kWSAEINVAL);
  const api::TAddress address = MakeAddress(ip, port, IPVersion_);
  const TDeadline deadline = TDeadline::After(timeout);
  // A bounded connect runs without blocking and waits for its outcome below; the socket blocks
  // again afterwards (our sockets always block otherwise).
  if (deadline.Bounded()) api::SetNonBlocking(Handle_, true);
  int32_t error = 0;
  if (api::Connect(Handle_, address) != 0) error = TIdStack::LastError();
  // An interrupted connect goes on in the background, as does one that does not block; wait for
  // its outcome.
  if (error == kWSAEINTR || error == kWSAEINPROGRESS || error == kWSAEWOULDBLOCK) {
    error = api::FinishConnect(Handle_, deadline.WaitTime());
  }
  if (deadline.Bounded()) api::SetNonBlocking(Handle_, false);
  if (error != 0) TIdStack::RaiseSocketError(error);
  ReadLocalAddress();
  ReadPeerAddress();
}

void TIdSocketHandle::SetNoDelay(bool on) { CheckCall(api::SetNoDelay(Handle_, on)); }

bool TIdSocketHandle::Readable(const TDeadline& deadline) {
  if (!HandleAllocated()) throw EIdConnClosedGracefully();
  api::TPollEntry entry{Handle_, api::kPollIn, 0};
  return api::Poll(&entry, 1, deadline.WaitTime()) > 0;
}

long TIdSocketHandle::Recv(void* buffer, size_t count) noexcept {
  return api::Recv(Handle_, buffer, count);
}

long TIdSocketHandle::Send(const void* buffer, size_t count) noexcept {
  return api::Send(Handle_, buffer, count);
}

void TIdSocketHandle::SetReceiveTimeout(int32_t timeout) {
  if (timeout < 0) timeout = kNoTimeout;
  if (timeout == ReceiveTimeout_ || !HandleAllocated()) return;
  // A zero time means "no limit" to the system, so "no wait" is given its shortest bound, 1 ms.
  CheckCall(api::SetReceiveTimeout(Handle_, timeout == kNoTimeout ? 0 : std::max(timeout, 1)));
  ReceiveTimeout_ = timeout;
}

void TIdSocketHandle::Interrupt() noexcept {
  const std::lock_guard<std::mutex> lock(HandleLock_);
  if (Handle_ != kInvalidSocket) api::Interrupt(Handle_);
}

void TIdSocketHandle::SetHandle(TIdStackSocketHandle handle) noexcept {
  const std::lock_guard<std::mutex> lock(HandleLock_);
  Handle_ = handle;
  ReceiveTimeout_ = kNoTimeout;
}

void TIdSocketHandle::CloseSocket() noexcept {
  if (HandleAllocated()) {
    // Closed under the lock, so that an Interrupt from another thread cannot reach the number
    // after the system has handed it to a new descriptor.
    const std::lock_guard<std::mutex> lock(HandleLock_);
    api::Shutdown(Handle_, api::TShutdown::Send);
    api::Close(Handle_);
    Handle_ = kInvalidSocket;
  }
  Reset();
}

void TIdSocketHandle::Reset() noexcept {
  SetHandle(kInvalidSocket);
  IPVersion_ = TIdIPVersion::IPv4;
  IP_.clear();
  Port_ = 0;
  PeerIP_.clear();
  PeerPort_ = 0;
}

void TIdSocketHandle::ReadLocalAddress() {
  api::TAddress address;
  CheckCall(api::LocalAddress(Handle_, address));
  Unpack(address, IP_, Port_);
}

void TIdSocketHandle::ReadPeerAddress() {
  api::TAddress address;
  CheckCall(api::PeerAddress(Handle_, address));
  Unpack(address, PeerIP_, PeerPort_);
}

}  // namespace varnel
