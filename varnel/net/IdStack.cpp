#include "varnel/net/IdStack.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <memory>

#include "varnel/net/IdSocketException.h"
#include "varnel/net/SocketApi.h"
#include "varnel/runtime/SysUtils.h"

namespace varnel {
namespace {

// The service object and the number of network components alive. All components live on the
// main thread, so the count needs no synchronisation.
std::unique_ptr<TIdStack>& Service() {
  static std::unique_ptr<TIdStack> service;
  return service;
}
int32_t gUsage = 0;

// Socket errors that the Windows C runtime has no errno value for: its sockets report Windows
// Sockets numbers themselves, so those rows have no system error there (0 fills the place).
#ifdef _WIN32
constexpr int kESOCKTNOSUPPORT = 0, kEPFNOSUPPORT = 0, kESHUTDOWN = 0, kETOOMANYREFS = 0,
              kEHOSTDOWN = 0;
#else
constexpr int kESOCKTNOSUPPORT = ESOCKTNOSUPPORT, kEPFNOSUPPORT = EPFNOSUPPORT,
              kESHUTDOWN = ESHUTDOWN, kETOOMANYREFS = ETOOMANYREFS, kEHOSTDOWN = EHOSTDOWN;
#endif

// One row per socket error number: the system errors that become it (errno values; 0 fills an
// unused place) and its description.
struct ErrorRow {
  int32_t Number;
  std::array<int, 2> SystemErrors;
  const char* Description;
};

constexpr ErrorRow kErrors[] = {
    {kWSAEINTR, {EINTR}, "Interrupted system call."},
    {10009, {EBADF}, "Bad file number."},
    {10013, {EACCES, EPERM}, "Access denied."},
    {10014, {EFAULT}, "Bad address."},
    {kWSAEINVAL, {EINVAL}, "Invalid argument."},
    {10024, {EMFILE, ENFILE}, "Too many open files."},
    // EAGAIN is EWOULDBLOCK on Linux; where the two differ, both mean the same.
    {kWSAEWOULDBLOCK, {EWOULDBLOCK, EAGAIN}, "Operation would block. "},
    {kWSAEINPROGRESS, {EINPROGRESS}, "Operation now in progress."},
    {10037, {EALREADY}, "Operation already in progress."},
    {10038, {ENOTSOCK}, "Socket operation on non-socket."},
    {10039, {EDESTADDRREQ}, "Destination address required."},
    {10040, {EMSGSIZE}, "Message too long."},
    {10041, {EPROTOTYPE}, "Protocol wrong type for socket."},
    {10042, {ENOPROTOOPT}, "Bad protocol option."},
    {10043, {EPROTONOSUPPORT}, "Protocol not supported."},
    {10044, {kESOCKTNOSUPPORT}, "Socket type not supported."},
    {10045, {EOPNOTSUPP}, "Operation not supported on socket."},
    {10046, {kEPFNOSUPPORT}, "Protocol family not supported."},
    {10047, {EAFNOSUPPORT}, "Address family not supported by protocol family."},
    {kWSAEADDRINUSE, {EADDRINUSE}, "Address already in use."},
    {kWSAEADDRNOTAVAIL, {EADDRNOTAVAIL}, "Cannot assign requested address."},
    {10050, {ENETDOWN}, "Network is down."},
    {10051, {ENETUNREACH}, "Network is unreachable."},
    {10052, {ENETRESET}, "Net dropped connection or reset."},
    {10053, {ECONNABORTED}, "Software caused connection abort."},
    {10054, {ECONNRESET}, "Connection reset by peer."},
    {10055, {ENOBUFS, ENOMEM}, "No buffer space available."},
    {10056, {EISCONN}, "Socket is already connected."},
    {10057, {ENOTCONN}, "Socket is not connected."},
    // A send on a connection that is shut down (by us, or reset by the peer) gives EPIPE here.
    {kWSAESHUTDOWN, {kESHUTDOWN, EPIPE}, "Cannot send or receive after socket is closed."},
    {10059, {kETOOMANYREFS}, "Too many references, cannot splice."},
    {kWSAETIMEDOUT, {ETIMEDOUT}, "Connection timed out."},
    {10061, {ECONNREFUSED}, "Connection refused."},
    {10062, {ELOOP}, "Too many levels of symbolic links."},
    {10063, {ENAMETOOLONG}, "File name too long."},
    {10064, {kEHOSTDOWN}, "Host is down."},
    {10065, {EHOSTUNREACH}, "No route to host."},
    {10066, {ENOTEMPTY}, "Directory not empty"},
};

}  // namespace

void TIdStack::IncUsage() {
  if (gUsage == 0) Service().reset(new TIdStack());
  ++gUsage;
}

void TIdStack::DecUsage() noexcept {
  if (gUsage > 0 && --gUsage == 0) Service().reset();
}

TIdStack::TIdStack() {
  if (socketapi::Startup() != 0) throw EIdStackInitializationFailed();
}

TIdStack::~TIdStack() { socketapi::Cleanup(); }

TIdStack& TIdStack::Instance() { return *Service(); }

bool TIdStack::Exists() noexcept { return Service() != nullptr; }

int32_t TIdStack::TranslateErrno(int err) noexcept {
  if (err == 0) return 0;
  for (const ErrorRow& row : kErrors) {
    if (std::find(row.SystemErrors.begin(), row.SystemErrors.end(), err) !=
        row.SystemErrors.end()) {
      return row.Number;
    }
  }
  return err;
}

const char* TIdStack::ErrorDescription(int32_t errorNumber) noexcept {
  for (const ErrorRow& row : kErrors) {
    if (row.Number == errorNumber) return row.Description;
  }
  return "";
}

std::string TIdStack::SocketErrorMessage(int32_t errorNumber) {
  return "Socket Error # " + std::to_string(errorNumber) + "\r\n" + ErrorDescription(errorNumber);
}

void TIdStack::RaiseSocketError(int32_t errorNumber) {
  throw EIdSocketError(errorNumber, SocketErrorMessage(errorNumber));
}

int32_t TIdStack::LastError() noexcept { return socketapi::LastError(); }

bool TIdStack::CheckForSocketError(long result, int32_t errorNumber,
                                   std::initializer_list<int32_t> tolerated) {
  if (result != -1) return false;
  if (std::find(tolerated.begin(), tolerated.end(), errorNumber) != tolerated.end()) return true;
  RaiseSocketError(errorNumber);
}

bool TIdStack::IsIP(const std::string& text) noexcept {
  int parts = 0;
  size_t i = 0;
  while (true) {
    int value = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == text.size()) return parts == 4;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

std::string TIdStack::ResolveHost(const std::string& host) {
  if (SameText(host, "LOCALHOST")) return "127.0.0.1";
  if (IsIP(host)) return host;
  uint32_t ip = 0;
  // An empty name or one with a NUL inside cannot name a host.
  if (host.empty() || host.find('\0') != std::string::npos || !socketapi::Resolve(host, ip)) {
    RaiseSocketError(kWSAHOST_NOT_FOUND);
  }
  return socketapi::FormatIP(ip);
}

uint32_t TIdStack::HToNL(uint32_t value) noexcept {
  if constexpr (std::endian::native == std::endian::big) return value;
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

uint32_t TIdStack::NToHL(uint32_t value) noexcept { return HToNL(value); }

}  // namespace varnel
