#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The system's socket calls, the one place where the socket layer meets the operating system. Two
// backends implement it, chosen when the library is built: net/posix/SocketApi.cpp (BSD sockets)
// and net/windows/SocketApi.cpp (Windows Sockets 2). TIdStack and TIdSocketHandle are written
// against it alone; the test kit's own peers use it too, so that they run wherever the library
// does.
//
// The calls that read the same on every system are written once, in net/SocketApi.cpp, over each
// backend's private SocketApiSystem.h.
//
// Each call is one system call (or the few that make one step), with the system's own convention:
// -1 (kNoSocket for a socket) on failure, after which LastError gives the failure as a Windows
// Sockets error number. Calls interrupted by a signal are repeated, a call bounded in time with
// what is left of its bound. Nothing here raises.
namespace varnel::socketapi {

// A socket as a number: a descriptor on POSIX, a SOCKET on Windows. Windows' invalid socket is
// all ones, which is -1 here too.
using TSocket = std::intptr_t;
inline constexpr TSocket kNoSocket = -1;

enum class TFamily { IPv4, IPv6 };

// The 16 bytes of an IPv6 address, in network byte order (as written, most significant first).
using TIP6 = std::array<uint8_t, 16>;

// An IPv4 or IPv6 address and its port. IP and Port are in host byte order; IP6 holds the address
// of the IPv6 family, IP that of IPv4 (the other one stays zero).
struct TAddress {
  uint32_t IP = 0;
  uint16_t Port = 0;
  TFamily Family = TFamily::IPv4;
  TIP6 IP6{};
};

enum class TShutdown { Receive, Send, Both };

// What Poll asks for and reports, in TPollEntry::Events and Revents.
inline constexpr short kPollIn = 0x1;       // data, a waiting connection, or the peer's close
inline constexpr short kPollOut = 0x4;      // room to send, or a finished connect
inline constexpr short kPollError = 0x8;    // reported only
inline constexpr short kPollHangUp = 0x10;  // reported only

struct TPollEntry {
  TSocket Socket = kNoSocket;
  short Events = 0;
  short Revents = 0;
};

// The process-wide start and end of the socket service (WSAStartup and WSACleanup on Windows,
// nothing on POSIX). Startup returns 0 or the system's error number.
int32_t Startup() noexcept;
void Cleanup() noexcept;

// The Windows Sockets error number of the last failed call on this thread.
int32_t LastError() noexcept;
// Makes LastError give `number` (a Windows Sockets error number) until the next failed call: for a
// layer that receives or sends in place of the socket and fails as the socket would.
void SetLastError(int32_t number) noexcept;

// A blocking TCP socket of the family that child processes do not inherit. An IPv6 socket takes
// IPv6 alone (no IPv4-mapped traffic), so that both families can be bound side by side.
TSocket OpenStream(TFamily family = TFamily::IPv4) noexcept;
// Closes the socket; the number may be reused at once.
int Close(TSocket socket) noexcept;
int Shutdown(TSocket socket, TShutdown how) noexcept;
// Shuts the socket down in both directions and wakes a call blocked on it in another thread: a
// Recv then returns 0, as for the peer's close. Any thread may call it.
int Interrupt(TSocket socket) noexcept;

// Bind and Connect take an address of the socket's family.
int Bind(TSocket socket, const TAddress& address) noexcept;
int Listen(TSocket socket, int backlog) noexcept;
// Takes a waiting connection; `peer` (may be null) receives its address. The new socket blocks and
// is not inherited. The addresses given back by Accept, LocalAddress and PeerAddress are those
// the system gives, except that an IPv4 address that an IPv6 socket carries mapped (::ffff:a.b.c.d)
// comes back as the IPv4 address it is: one host, one text.
TSocket Accept(TSocket listener, TAddress* peer) noexcept;
// A blocking connect, or on a non-blocking socket the start of one (then LastError is
// kWSAEINPROGRESS or kWSAEWOULDBLOCK, and FinishConnect waits for the outcome).
int Connect(TSocket socket, const TAddress& address) noexcept;
// Waits up to `timeout` ms (-1: no limit) for a started connect: 0 when it is made, else its
// Windows Sockets error number (kWSAETIMEDOUT when the time ran out).
int32_t FinishConnect(TSocket socket, int timeout) noexcept;
int LocalAddress(TSocket socket, TAddress& address) noexcept;
int PeerAddress(TSocket socket, TAddress& address) noexcept;

// One receive or send as the system does it: the byte count, 0 for the peer's close on a
// receive, -1 on failure. Sends never raise SIGPIPE. A count above the system's limit for one call
// is cut to it.
long Recv(TSocket socket, void* buffer, size_t count) noexcept;
long Send(TSocket socket, const void* buffer, size_t count) noexcept;
// The number of bytes that a receive would return at once, or -1.
long Available(TSocket socket) noexcept;

// Waits up to `timeout` ms (-1: no limit) until one of the sockets is ready: the number of entries
// whose Revents is not 0, 0 when the time ran out, -1 on failure.
int Poll(TPollEntry* entries, size_t count, int timeout) noexcept;

int SetNonBlocking(TSocket socket, bool on) noexcept;
// Bounds each later blocking receive to `timeout` ms (> 0), or removes the bound (0).
int SetReceiveTimeout(TSocket socket, int timeout) noexcept;
int SetNoDelay(TSocket socket, bool on) noexcept;
int SetReuseAddress(TSocket socket, bool on) noexcept;
// With `on` and 0 seconds, Close resets the connection instead of ending it in order.
int SetLinger(TSocket socket, bool on, int seconds) noexcept;
int SetReceiveBuffer(TSocket socket, int bytes) noexcept;
int SetSendBuffer(TSocket socket, int bytes) noexcept;

// Sends up to `count` bytes of an open file (a C runtime descriptor) from `offset` onwards, which
// it advances: the byte count, 0 at the end of the file, -1 on failure with the Windows Sockets
// error number in `error`. POSIX hands the file to the kernel (no SIGPIPE); Windows reads and
// sends.
long SendFile(TSocket socket, int file, int64_t& offset, int64_t count, int32_t& error) noexcept;

// "a.b.c.d" for an address, and the address for dotted text: four decimal parts of 0 to 255, one
// to three digits each, leading zeros allowed ("127.00.00.5" is 127.0.0.5, "010" is 10); false
// for anything else. The one parser of dotted text in the socket layer (TIdStack::IsIP uses it).
std::string FormatIP(uint32_t ip);
bool ParseIP(const std::string& text, uint32_t& ip) noexcept;
// The text of an IPv6 address in its one canonical form (RFC 5952: lower-case hexadecimal without
// leading zeros, the longest run of two or more zero groups, the first of equal runs, as "::", and
// the dotted form for the last 32 bits of an IPv4-mapped address), and the address of IPv6 text:
// eight groups of one to four hexadecimal digits separated by colons, one "::" standing for one or
// more zero groups, the last two groups optionally in dotted IPv4 form ("::ffff:127.0.0.1"). No
// brackets, no zone ("%eth0"), no prefix length: false for anything else. The one parser of IPv6
// text in the socket layer, the same on every system.
std::string FormatIP6(const TIP6& ip);
bool ParseIP6(const std::string& text, TIP6& ip) noexcept;
// The text of an address without its port (FormatIP or FormatIP6), and the address of either text
// (Port untouched); false when the text is neither. IPv4-mapped IPv6 text ("::ffff:127.0.0.1")
// gives the IPv4 address it carries.
std::string FormatAddress(const TAddress& address);
bool ParseAddress(const std::string& text, TAddress& address) noexcept;
// Every IPv4 and IPv6 address of a host name from the system's resolver, in the order it gives
// them, each once; false when there is none. The lookup waits as long as the resolver does.
bool Resolve(const std::string& host, std::vector<TAddress>& addresses);

}  // namespace varnel::socketapi
