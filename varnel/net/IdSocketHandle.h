#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "varnel/runtime/Deadline.h"

namespace varnel {

// The system's number of a socket, wide enough for a Windows SOCKET.
using TIdStackSocketHandle = std::intptr_t;
constexpr TIdStackSocketHandle kInvalidSocket = -1;

// The address family of a socket.
enum class TIdIPVersion { IPv4, IPv6 };

// One TCP socket, IPv4 or IPv6, with its local and peer address. Addresses are text: dotted IPv4
// ("127.0.0.1") or IPv6 ("::1", in its canonical form when the system gave it). Blocking calls
// throughout. The handle owns its descriptor and closes it in its destructor; it is an identity,
// neither copied nor moved.
//
// Failures raise EIdSocketError with a Windows Sockets error number (see TIdStack), except where a
// method says otherwise.
//
// The handle is used by one thread, except for Interrupt, which any thread may call: the owner
// changes the descriptor only under a lock that Interrupt takes too, so Interrupt never reaches a
// descriptor that was closed and perhaps reused.
class TIdSocketHandle {
 public:
  TIdSocketHandle() = default;
  TIdSocketHandle(const TIdSocketHandle&) = delete;
  TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;
  ~TIdSocketHandle();

  TIdStackSocketHandle Handle() const noexcept { return Handle_; }
  bool HandleAllocated() const noexcept { return Handle_ != kInvalidSocket; }
  // Local address and port: set before Bind, read back from the system after Bind, Connect and
  // Accept.
  const std::string& IP() const noexcept { return IP_; }
  void SetIP(std::string ip) { IP_ = std::move(ip); }
  int32_t Port() const noexcept { return Port_; }
  void SetPort(int32_t port) noexcept { Port_ = port; }
  const std::string& PeerIP() const noexcept { return PeerIP_; }
  int32_t PeerPort() const noexcept { return PeerPort_; }

  // Closes a socket still held, then holds a new stream socket of the family. Raises
  // EIdInvalidSocket when the system refuses one.
  void AllocateSocket(TIdIPVersion version = TIdIPVersion::IPv4);
  // The family of the socket held (IPv4 when none is).
  TIdIPVersion IPVersion() const noexcept { return IPVersion_; }
  // The family of an address's text: IPv6 for IPv6 text, IPv4 for anything else (an IPv4-mapped
  // address in IPv6 text, "::ffff:127.0.0.1", among them: it is reached over IPv4).
  static TIdIPVersion VersionOf(const std::string& ip) noexcept;
  // Binds to IP (empty: every local address of the socket's family; otherwise an address's text,
  // no lookup) and Port (0: the system chooses), then reads back the address and port bound.
  // Raises EIdCouldNotBindSocket when they are in use, EIdSocketError 10047 when IP is of the
  // other family.
  void Bind();
  void Listen(int backlog);
  // Takes the waiting connection from the listening socket `listener` into this handle, which
  // holds no socket yet: the new socket with the peer's address, which the accept hands over with
  // it (so a peer that reset the connection at once still has one), and its local address. Gives
  // 0, or the socket error number when the local address could not be read: the connection is
  // dead already (some systems refuse the address of a connection reset before it was accepted),
  // yet it is held, to be closed with the handle. A failed accept raises EIdSocketError and holds
  // nothing. The listener is not touched.
  int32_t Accept(TIdStackSocketHandle listener);
  // Takes the socket and both addresses from `other`, which then holds none. A socket this handle
  // held is forgotten, not closed: its owner keeps it (a listener keeps its listening socket).
  void TakeOver(TIdSocketHandle& other) noexcept;
  // Connect to an address of the socket's family (its text: dotted IPv4 or IPv6) and port;
  // afterwards the local and peer addresses are known. An address of the other family raises
  // EIdSocketError 10047, text that is no address 10049.
  // With a timeout in ms (kNoTimeout: none), a connect not made by then raises EIdSocketError
  // 10060 (connection timed out).
  void Connect(const std::string& ip, int32_t port, int32_t timeout = kNoTimeout);
  void SetNoDelay(bool on);
  // Takes hold of an open socket given by its number and reads its local address back.
  void Attach(TIdStackSocketHandle handle);

  // Whether the socket is readable (data, a waiting connection, or the peer's close) by the
  // deadline, or within `timeout` milliseconds as TDeadline::After reads it (kNoTimeout: no limit,
  // 0: no wait). A wait that fails at the system level reports false. Raises
  // EIdConnClosedGracefully when the handle holds no socket.
  bool Readable(const TDeadline& deadline);
  bool Readable(int32_t timeout) { return Readable(TDeadline::After(timeout)); }
  // One receive or send, as the system does it: the byte count, 0 for the peer's close on a
  // receive, -1 on failure, whose error TIdStack::LastError then gives. Interrupted calls are
  // repeated; sends never raise SIGPIPE.
  long Recv(void* buffer, size_t count) noexcept;
  long Send(const void* buffer, size_t count) noexcept;
  // Bounds every later blocking Recv on this socket: a Recv that gets no byte within `timeout` ms
  // fails with kWSAEWOULDBLOCK (kNoTimeout: waits without limit, the default). The system cannot
  // bound a blocking receive by 0 ms, so 0 ("no wait") waits its shortest, 1 ms. The system call
  // is made only when the value changes.
  void SetReceiveTimeout(int32_t timeout);
  // Shuts the socket down in both directions without closing it, so that a Recv blocked on it in
  // another thread returns at once as if the peer had closed. Nothing when no socket is held.
  // Safe to call from any thread.
  void Interrupt() noexcept;

  // Shuts down the sending direction, closes the descriptor and forgets the addresses; nothing
  // when no socket is held.
  void CloseSocket() noexcept;
  // Forgets the socket and the addresses without any system call.
  void Reset() noexcept;

 private:
  void ReadLocalAddress();
  void ReadPeerAddress();
  // Every change of Handle_ goes through here, under HandleLock_.
  void SetHandle(TIdStackSocketHandle handle) noexcept;

  std::mutex HandleLock_;
  TIdStackSocketHandle Handle_ = kInvalidSocket;
  TIdIPVersion IPVersion_ = TIdIPVersion::IPv4;
  int32_t ReceiveTimeout_ = kNoTimeout;
  std::string IP_;
  int32_t Port_ = 0;
  std::string PeerIP_;
  int32_t PeerPort_ = 0;
};

}  // namespace varnel
