/*
 * Turns failed system calls into exceptions carrying Winsock error numbers, and resolves host
 * names to IPv4 text. An error flows from LastError through TranslateErrno to RaiseSocketError,
 * which takes its wording from the description table. LastError reads errno, so it must run before
 * another call can overwrite it. Separately, a usage count creates the shared service object on
 * the first IncUsage and destroys it when DecUsage brings the count back to zero.
 */
#include "varnel/net/IdStack.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "varnel/connection/IdException.h"

namespace varnel {
namespace {

// The service object and the number of network components alive. All components live on the
// main thread, so the count needs no synchronisation.
std::unique_ptr<TIdStack>& Service() {
  // Built on first use, so static objects elsewhere can call this whatever the initialisation
  // order.
  static std::unique_ptr<TIdStack> service;
  return service;
}
int32_t gUsage = 0;

struct ErrorRow {
  int32_t Number;
  const char* Description;
};

constexpr ErrorRow kDescriptions[] = {
    {10004, "Interrupted system call."},
    {10009, "Bad file number."},
    {10013, "Access denied."},
    {10014, "Bad address."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Operation would block. "},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on non-socket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Bad protocol option."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported on socket."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10052, "Net dropped connection or reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send or receive after socket is closed."},
    {10059, "Too many references, cannot splice."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10062, "Too many levels of symbolic links."},
    {10063, "File name too long."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10066, "Directory not empty"},
};

}  // namespace

void TIdStack::IncUsage() {
  if (gUsage++ == 0) Service().reset(new TIdStack());
}

void TIdStack::DecUsage() noexcept {
  // A surplus call at zero is ignored, so the count never goes negative. After two IncUsage calls,
  // the first DecUsage leaves 1 and keeps the object; the second destroys it.
  if (gUsage > 0 && --gUsage == 0) Service().reset();
}

// Needs a live service: with the count at zero this would dereference null. Exists tells whether
// there is one.
TIdStack& TIdStack::Instance() { return *Service(); }

bool TIdStack::Exists() noexcept { return Service() != nullptr; }

int32_t TIdStack::TranslateErrno(int err) noexcept {
  switch (err) {
    case EINTR:
      return 10004;
    case EBADF:
      return 10009;
    case EACCES:
    case EPERM:
      return 10013;
    case EFAULT:
      return 10014;
    case EINVAL:
      return 10022;
    case EMFILE:
    case ENFILE:
      return 10024;
    // On Linux EAGAIN has this same value, so this label covers it too.
    case EWOULDBLOCK:
      return 10035;
    case EINPROGRESS:
      return 10036;
    case EALREADY:
      return 10037;
    case ENOTSOCK:
      return 10038;
    case EDESTADDRREQ:
      return 10039;
    case EMSGSIZE:
      return 10040;
    case EPROTOTYPE:
      return 10041;
    case ENOPROTOOPT:
      return 10042;
    case EPROTONOSUPPORT:
      return 10043;
    case ESOCKTNOSUPPORT:
      return 10044;
    case EOPNOTSUPP:
      return 10045;
    case EPFNOSUPPORT:
      return 10046;
    case EAFNOSUPPORT:
      return 10047;
    case EADDRINUSE:
      return 10048;
    case EADDRNOTAVAIL:
      return 10049;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return 10051;
    case ENETRESET:
      return 10052;
    case ECONNABORTED:
      return 10053;
    case ECONNRESET:
      return 10054;
    case ENOBUFS:
    case ENOMEM:
      return 10055;
    case EISCONN:
      return 10056;
    case ENOTCONN:
      return 10057;
    // A send on a connection that is shut down (by us, or reset by the peer) gives EPIPE here.
    case ESHUTDOWN:
    case EPIPE:
      return kWSAESHUTDOWN;
    case ETOOMANYREFS:
      return 10059;
    case ETIMEDOUT:
      return 10060;
    case ECONNREFUSED:
      return 10061;
    case ELOOP:
      return 10062;
    case ENAMETOOLONG:
      return 10063;
    case EHOSTDOWN:
      return 10064;
    case EHOSTUNREACH:
      return 10065;
    case ENOTEMPTY:
      return 10066;
    default:
      // An unlisted errno passes through unchanged and has no row in the description table.
      return err;
  }
}

const char* TIdStack::ErrorDescription(int32_t errorNumber) noexcept {
  for (const ErrorRow& row : kDescriptions) {
    if (row.Number == errorNumber) return row.Description;
  }
  // Empty rather than null, because SocketErrorMessage appends the result to a string.
  return "";
}

std::string TIdStack::SocketErrorMessage(int32_t errorNumber) {
  // 10061 gives "Socket Error # 10061", a CR LF, then "Connection refused."; an unknown number
  // ends after the CR LF.
  return "Socket Error # " + std::to_string(errorNumber) + "\r\n" + ErrorDescription(errorNumber);
}

void TIdStack::RaiseSocketError(int32_t errorNumber) {
  // Never returns, which lets CheckForSocketError end on this call without a return value.
  throw EIdSocketError(errorNumber, SocketErrorMessage(errorNumber));
}

int32_t TIdStack::LastError() noexcept { return TranslateErrno(errno); }

// False means the call succeeded, true that it failed with a tolerated error; other failures
// raise. The tolerated numbers are compared after translation, so a list holds 10035, not
// EWOULDBLOCK.
bool TIdStack::CheckForSocketError(long result, std::initializer_list<int32_t> tolerated) {
  if (result != -1) return false;
  const int32_t error = LastError();
  for (int32_t number : tolerated) {
    if (number == error) return true;
  }
  RaiseSocketError(error);
}

bool TIdStack::IsIP(const std::string& text) noexcept {
  int parts = 0;
  size_t i = 0;
  while (true) {
    int value = 0;
    size_t digits = 0;
    // Takes up to four digits, so that "1234" is seen as too long below while value stays at most
    // 9999 and cannot overflow.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    // Zero digits covers an empty text, two dots in a row and a trailing dot after fewer than four
    // parts.
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    // "1.2.3" ends here with parts at 3 and fails; "1.2.3.4." goes on to the next line, where a
    // fourth part may not be followed by anything.
    if (i == text.size()) return parts == 4;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

std::string TIdStack::ResolveHost(const std::string& host) {
  std::string upper = host;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  // This name and dotted addresses return without a lookup; the upper-case copy serves this
  // comparison alone.
  if (upper == "LOCALHOST") return "127.0.0.1";
  if (IsIP(host)) return host;
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An empty name or one with a NUL inside cannot name a host.
  if (host.empty() || host.find('\0') != std::string::npos ||
      getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    // getaddrinfo reports failure by its result, not reliably by errno, so every failed lookup
    // raises this one number.
    RaiseSocketError(kWSAHOST_NOT_FOUND);
  }
  char text[INET_ADDRSTRLEN] = {};
  // Uses the first address of the list, which may hold several. It points into the list, so the
  // text must be made before freeaddrinfo.
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return text;
}

// On a little-endian machine 0x7F000001 becomes 0x0100007F; on a big-endian one it stays as it is.
uint32_t TIdStack::HToNL(uint32_t value) noexcept { return htonl(value); }
uint32_t TIdStack::NToHL(uint32_t value) noexcept { return ntohl(value); }

}  // namespace varnel
