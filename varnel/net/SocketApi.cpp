// The parts of the socket calls that read the same on every system: addresses packed for the
// system, the calls that take or give one, the socket options that are plain values, the name
// lookup and dotted text. What differs between the systems (the native socket type, the type of an
// address length, accepting without inheritance) comes from the backend's private header.
#include "varnel/net/SocketApi.h"

// The private header of the backend the library is built for, varnel/net/posix/ or
// varnel/net/windows/SocketApiSystem.h: cmake/VarnelLibrary.cmake puts that folder, and only it,
// on the library's private include path. Named by a path rooted at the repository, this file
// would have to choose a system with an #ifdef, which the layers do not hold.
#include <algorithm>
#include <cstring>

#include "SocketApiSystem.h"

namespace varnel::socketapi {
namespace {

// An address as the system takes it, with the length of the family's structure.
struct TPacked {
  sockaddr_storage Storage{};
  sys::TAddressLength Length = 0;
  const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&Storage); }
};

TPacked Pack(const TAddress& address) {
  TPacked packed;
  if (address.Family == TFamily::IPv6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(packed.Storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(address.Port);
    std::memcpy(&in6.sin6_addr, address.IP6.data(), address.IP6.size());
    packed.Length = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(packed.Storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(address.Port);
    in.sin_addr.s_addr = htonl(address.IP);
    packed.Length = sizeof in;
  }
  return packed;
}

// The IPv4 address that an IPv6 one carries mapped (::ffff:a.b.c.d), if it is one.
bool Unmapped(const TIP6& ip, uint32_t& ipv4) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(ip.data(), kMappedPrefix, sizeof kMappedPrefix) != 0) return false;
  ipv4 = uint32_t{ip[12]} << 24 | uint32_t{ip[13]} << 16 | uint32_t{ip[14]} << 8 | ip[15];
  return true;
}

TAddress Unpack(const sockaddr_storage& storage) {
  TAddress address;
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    address.Port = ntohs(in6.sin6_port);
    TIP6 ip;
    std::memcpy(ip.data(), &in6.sin6_addr, ip.size());
    if (!Unmapped(ip, address.IP)) {
      address.Family = TFamily::IPv6;
      address.IP6 = ip;
    }
  } else if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    address.Port = ntohs(in.sin_port);
    address.IP = ntohl(in.sin_addr.s_addr);
  }
  return address;
}

// getsockname, getpeername and accept fill an address of either family.
template <typename Call>
int Fetched(TAddress& address, Call&& call) {
  sockaddr_storage storage{};
  sys::TAddressLength length = sizeof storage;
  if (call(reinterpret_cast<sockaddr*>(&storage), &length) != 0) return -1;
  address = Unpack(storage);
  return 0;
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
  const TPacked packed = Pack(address);
  return bind(sys::Native(socket), packed.Address(), packed.Length);
}

int Listen(TSocket socket, int backlog) noexcept { return listen(sys::Native(socket), backlog); }

TSocket Accept(TSocket listener, TAddress* peer) noexcept {
  sockaddr_storage storage{};
  sys::TAddressLength length = sizeof storage;
  const TSocket accepted =
      sys::AcceptNotInherited(listener, reinterpret_cast<sockaddr*>(&storage), &length);
  if (accepted != kNoSocket && peer != nullptr) *peer = Unpack(storage);
  return accepted;
}

int Connect(TSocket socket, const TAddress& address) noexcept {
  const TPacked packed = Pack(address);
  return connect(sys::Native(socket), packed.Address(), packed.Length);
}

int LocalAddress(TSocket socket, TAddress& address) noexcept {
  return Fetched(address, [socket](sockaddr* storage, sys::TAddressLength* length) {
    return getsockname(sys::Native(socket), storage, length);
  });
}

int PeerAddress(TSocket socket, TAddress& address) noexcept {
  return Fetched(address, [socket](sockaddr* storage, sys::TAddressLength* length) {
    return getpeername(sys::Native(socket), storage, length);
  });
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

bool Resolve(const std::string& host, std::vector<TAddress>& addresses) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  addresses.clear();
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    sockaddr_storage storage{};
    std::memcpy(&storage, entry->ai_addr,
                std::min(sizeof storage, static_cast<size_t>(entry->ai_addrlen)));
    TAddress address = Unpack(storage);
    address.Port = 0;
    const auto same = [&address](const TAddress& other) {
      return other.Family == address.Family && other.IP == address.IP && other.IP6 == address.IP6;
    };
    if (std::none_of(addresses.begin(), addresses.end(), same)) addresses.push_back(address);
  }
  freeaddrinfo(found);
  return !addresses.empty();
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

namespace {

// Whether a part of dotted text begins with a 0 that is not the whole part. Inside IPv6 text the
// dotted form is the URL grammar's, without leading zeros, as the system reads it; dotted IPv4
// text alone keeps them (a resolver reads "127.00.00.5" as 127.0.0.5).
bool HasLeadingZero(const std::string& dotted) {
  for (size_t i = 0; i < dotted.size(); ++i) {
    const bool partStart = i == 0 || dotted[i - 1] == '.';
    const bool more = i + 1 < dotted.size() && dotted[i + 1] >= '0' && dotted[i + 1] <= '9';
    if (partStart && dotted[i] == '0' && more) return true;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The groups of IPv6 text up to its end: those before a "::" (its position is `gap`, -1 without
// one) and after it. False for anything but groups of 1 to 4 hexadecimal digits separated by single
// colons, one "::" at most, and dotted IPv4 text as the last 32 bits.
bool ReadGroups(const std::string& text, uint16_t (&groups)[8], int& count, int& gap) {
  constexpr size_t kMaxDigits = 4;
  const size_t n = text.size();
  size_t i = 0;
  count = 0;
  gap = -1;
  if (text.compare(0, 2, "::") == 0) {
    gap = 0;
    i = 2;
    if (i == n) return true;
  }
  while (true) {
    const size_t start = i;
    uint32_t value = 0;
    while (i < n && i - start < kMaxDigits && HexValue(text[i]) >= 0) {
      value = value << 4 | static_cast<uint32_t>(HexValue(text[i]));
      ++i;
    }
    if (i < n && text[i] == '.') {
      uint32_t ipv4 = 0;
      const std::string dotted = text.substr(start);
      if (count > 6 || HasLeadingZero(dotted) || !ParseIP(dotted, ipv4)) return false;
      groups[count++] = static_cast<uint16_t>(ipv4 >> 16);
      groups[count++] = static_cast<uint16_t>(ipv4 & 0xFFFF);
      return true;
    }
    if (i == start || count == 8) return false;
    groups[count++] = static_cast<uint16_t>(value);
    if (i == n) return true;
    if (text[i] != ':') return false;
    ++i;
    if (i < n && text[i] == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++i;
      if (i == n) return true;
    } else if (i == n) {
      return false;
    }
  }
}

}  // namespace

bool ParseIP6(const std::string& text, TIP6& ip) noexcept {
  // The longest text of an address: seven groups of four and dotted IPv4 of 15.
  constexpr size_t kMaxLength = 45;
  if (text.empty() || text.size() > kMaxLength) return false;
  uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;
  if (!ReadGroups(text, groups, count, gap)) return false;
  // Without "::" all eight groups are written; with it, it stands for at least one.
  if (gap < 0 ? count != 8 : count > 7) return false;
  uint16_t all[8] = {};
  const int head = gap < 0 ? count : gap;
  for (int g = 0; g < head; ++g) all[g] = groups[g];
  for (int g = head; g < count; ++g) all[8 - count + g] = groups[g];
  for (size_t g = 0; g < 8; ++g) {
    ip[2 * g] = static_cast<uint8_t>(all[g] >> 8);
    ip[2 * g + 1] = static_cast<uint8_t>(all[g] & 0xFF);
  }
  return true;
}

std::string FormatIP6(const TIP6& ip) {
  uint32_t ipv4 = 0;
  if (Unmapped(ip, ipv4)) return "::ffff:" + FormatIP(ipv4);
  uint16_t groups[8];
  for (size_t g = 0; g < 8; ++g) groups[g] = static_cast<uint16_t>(ip[2 * g] << 8 | ip[2 * g + 1]);
  // The longest run of zero groups, the first of equal ones; a lone zero group is written out.
  int bestStart = -1;
  int bestLength = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > bestLength) {
      bestStart = g;
      bestLength = end - g;
    }
    g = end;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      text += "::";
      g += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (groups[g] >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        text += kDigits[digit];
        started = true;
      }
    }
  }
  return text;
}

std::string FormatAddress(const TAddress& address) {
  return address.Family == TFamily::IPv6 ? FormatIP6(address.IP6) : FormatIP(address.IP);
}

bool ParseAddress(const std::string& text, TAddress& address) noexcept {
  uint32_t ip = 0;
  if (ParseIP(text, ip)) {
    address.Family = TFamily::IPv4;
    address.IP = ip;
    address.IP6 = TIP6{};
    return true;
  }
  TIP6 ip6{};
  if (!ParseIP6(text, ip6)) return false;
  // An IPv4 address in IPv6 text is reached over IPv4: IPv6 sockets here take IPv6 alone.
  if (Unmapped(ip6, ip)) {
    address.Family = TFamily::IPv4;
    address.IP = ip;
    address.IP6 = TIP6{};
    return true;
  }
  address.Family = TFamily::IPv6;
  address.IP = 0;
  address.IP6 = ip6;
  return true;
}

}  // namespace varnel::socketapi
