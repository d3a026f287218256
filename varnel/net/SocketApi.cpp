// The parts of the socket calls that read the same on every system: addresses packed for the
// system, the calls that take or give one, the socket options that are plain values, the name
// lookup and dotted text. What differs between the systems (the native socket type, the type of an
// address length, accepting without inheritance) comes from the backend's private header.
#include "varnel/net/SocketApi.h"

// The private header of the backend the library is built for, varnel/net/posix/ or
// varnel/net/windows/SocketApiSystem.h: cmake/VarnelLibrary.cmake puts that folder, and only it,
// on the library's private include path. Named by a path rooted at the repository, this file
// would have to choose a system with an #ifdef, which the layers do not hold.
#include "SocketApiSystem.h"

#include <algorithm>

namespace varnel::socketapi {
namespace {

sockaddr_in Pack(const TAddress& address) {
  sockaddr_in packed{};
  packed.sin_family = AF_INET;
  packed.sin_port = htons(address.Port);
  packed.sin_addr.s_addr = htonl(address.IP);
  return packed;
}

TAddress Unpack(const sockaddr_in& packed) {
  return TAddress{ntohl(packed.sin_addr.s_addr), ntohs(packed.sin_port)};
}

// POSIX takes the value as const void*, Windows as const char*; the latter converts to the former.
template <typename Value>
int SetOption(TSocket socket, int level, int name, const Value& value) {
  return setsockopt(sys::Native(socket), level, name, reinterpret_cast<const char*>(&value),
                    sizeof value);
}

// An on/off option is an int on both systems (Windows' BOOL is one).
int SetFlag(TSocket socket, int level, int name, bool on) {
  return SetOption(socket, level, name, on ? 1 : 0);
}

}  // namespace

int Bind(TSocket socket, const TAddress& address) noexcept {
  const sockaddr_in packed = Pack(address);
  return bind(sys::Native(socket), reinterpret_cast<const sockaddr*>(&packed), sizeof packed);
}

int Listen(TSocket socket, int backlog) noexcept { return listen(sys::Native(socket), backlog); }

TSocket Accept(TSocket listener, TAddress* peer) noexcept {
  sockaddr_in packed{};
  sys::TAddressLength length = sizeof packed;
  const TSocket accepted =
      sys::AcceptNotInherited(listener, reinterpret_cast<sockaddr*>(&packed), &length);
  if (accepted != kNoSocket && peer != nullptr) *peer = Unpack(packed);
  return accepted;
}

int Connect(TSocket socket, const TAddress& address) noexcept {
  const sockaddr_in packed = Pack(address);
  return connect(sys::Native(socket), reinterpret_cast<const sockaddr*>(&packed), sizeof packed);
}

int LocalAddress(TSocket socket, TAddress& address) noexcept {
  sockaddr_in packed{};
  sys::TAddressLength length = sizeof packed;
  if (getsockname(sys::Native(socket), reinterpret_cast<sockaddr*>(&packed), &length) != 0) {
    return -1;
  }
  address = Unpack(packed);
  return 0;
}

int PeerAddress(TSocket socket, TAddress& address) noexcept {
  sockaddr_in packed{};
  sys::TAddressLength length = sizeof packed;
  if (getpeername(sys::Native(socket), reinterpret_cast<sockaddr*>(&packed), &length) != 0) {
    return -1;
  }
  address = Unpack(packed);
  return 0;
}

int SetNoDelay(TSocket socket, bool on) noexcept {
  return SetFlag(socket, IPPROTO_TCP, TCP_NODELAY, on);
}

int SetReuseAddress(TSocket socket, bool on) noexcept {
  return SetFlag(socket, SOL_SOCKET, SO_REUSEADDR, on);
}

int SetLinger(TSocket socket, bool on, int seconds) noexcept {
  // The fields are int on POSIX and u_short on Windows.
  linger value{};
  value.l_onoff = static_cast<decltype(value.l_onoff)>(on ? 1 : 0);
  value.l_linger = static_cast<decltype(value.l_linger)>(seconds);
  return SetOption(socket, SOL_SOCKET, SO_LINGER, value);
}

int SetReceiveBuffer(TSocket socket, int bytes) noexcept {
  return SetOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

int SetSendBuffer(TSocket socket, int bytes) noexcept {
  return SetOption(socket, SOL_SOCKET, SO_SNDBUF, bytes);
}

bool Resolve(const std::string& host, std::vector<uint32_t>& ips) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  ips.clear();
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  }
  freeaddrinfo(found);
  return !ips.empty();
}

std::string FormatIP(uint32_t ip) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text += '.';
    text += std::to_string((ip >> shift) & 0xFF);
  }
  return text;
}

// Every part is read in decimal, also after a leading zero: "127.00.00.5" is 127.0.0.5, as the
// system's resolver reads it, and "010" is 10. The resolver (inet_aton) would read "010" as octal
// 8 and refuse "08"; an address written with zeros to line its parts up means what its digits
// say, and the socket layer reads every address with this one parser (TIdStack::IsIP too), so
// that an address it takes without a lookup is the address it connects to. At most three digits
// a part, so that no run of zeros makes a number of any length.
bool ParseIP(const std::string& text, uint32_t& ip) noexcept {
  constexpr size_t kMaxDigits = 3;
  uint32_t value = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    uint32_t number = 0;
    while (i < text.size() && i - start <= kMaxDigits && text[i] >= '0' && text[i] <= '9') {
      number = number * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || digits > kMaxDigits || number > 255) return false;
    value = value << 8 | number;
  }
  if (i != text.size()) return false;
  ip = value;
  return true;
}

}  // namespace varnel::socketapi
