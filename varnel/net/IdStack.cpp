#include "varnel/net/IdStack.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "varnel/net/IdSocketException.h"
#include "varnel/net/SocketApi.h"
#include "varnel/runtime/SysUtils.h"

namespace varnel {
namespace {

// The service object and the number of network components alive, both under UsageLock: a
// transfer may run off the main thread, and its data connection is made and freed there while
// other components come and go elsewhere.
std::unique_ptr<TIdStack>& Service() {
  static std::unique_ptr<TIdStack> service;
  return service;
}
int32_t gUsage = 0;
std::mutex& UsageLock() {
  static std::mutex lock;
  return lock;
}

// The description of every socket error number that the layers raise or may meet. Which system
// errors become which number is each backend's business (varnel/net/posix/, varnel/net/windows/).
struct ErrorRow {
  int32_t Number;
  const char* Description;
};

constexpr ErrorRow kErrors[] = {
    {kWSAEINTR, "Interrupted system call."},
    {10009, "Bad file number."},
    {10013, "Access denied."},
    {10014, "Bad address."},
    {kWSAEINVAL, "Invalid argument."},
    {10024, "Too many open files."},
    {kWSAEWOULDBLOCK, "Operation would block. "},
    {kWSAEINPROGRESS, "Operation now in progress."},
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
    {kWSAEADDRINUSE, "Address already in use."},
    {kWSAEADDRNOTAVAIL, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10052, "Net dropped connection or reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {kWSAESHUTDOWN, "Cannot send or receive after socket is closed."},
    {10059, "Too many references, cannot splice."},
    {kWSAETIMEDOUT, "Connection timed out."},
    {10061, "Connection refused."},
    {10062, "Too many levels of symbolic links."},
    {10063, "File name too long."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10066, "Directory not empty"},
};

// One lookup run on a thread of its own. The thread and the caller share it; whichever of them is
// the last to let go frees it, so a caller that stops waiting leaves the thread nothing of its own.
struct TLookup {
  std::mutex Lock;
  std::condition_variable Finished;
  bool Done = false;
  bool Found = false;
  std::vector<socketapi::TAddress> Addresses;
};

// The resolver's answer for `host`, waiting for it no longer than `deadline` allows: false when
// there is none, and EIdSocketError 10060 when the deadline passes first.
bool LookUp(const std::string& host, const TDeadline& deadline,
            std::vector<socketapi::TAddress>& addresses) {
  if (!deadline.Bounded()) return socketapi::Resolve(host, addresses);
  // The system's lookup cannot be bounded or cancelled (a silent name server holds it for the
  // resolver's own time), so it runs apart and is waited for only as long as the deadline says.
  const auto lookup = std::make_shared<TLookup>();
  std::thread([lookup, host] {
    std::vector<socketapi::TAddress> found;
    const bool any = socketapi::Resolve(host, found);
    const std::lock_guard<std::mutex> lock(lookup->Lock);
    lookup->Found = any;
    lookup->Addresses = std::move(found);
    lookup->Done = true;
    lookup->Finished.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(lookup->Lock);
  while (!lookup->Done) {
    const int32_t left = deadline.MillisecondsLeft();
    if (left == 0) TIdStack::RaiseSocketError(kWSAETIMEDOUT);
    lookup->Finished.wait_for(lock, std::chrono::milliseconds(left));
  }
  addresses = std::move(lookup->Addresses);
  return lookup->Found;
}

}  // namespace

void TIdStack::IncUsage() {
  const std::lock_guard<std::mutex> guard(UsageLock());
  if (gUsage == 0) Service().reset(new TIdStack());
  ++gUsage;
}

void TIdStack::DecUsage() noexcept {
  const std::lock_guard<std::mutex> guard(UsageLock());
  if (gUsage > 0 && --gUsage == 0) Service().reset();
}

TIdStack::TIdStack() {
  if (socketapi::Startup() != 0) throw EIdStackInitializationFailed();
}

TIdStack::~TIdStack() { socketapi::Cleanup(); }

TIdStack& TIdStack::Instance() {
  const std::lock_guard<std::mutex> guard(UsageLock());
  return *Service();
}

bool TIdStack::Exists() noexcept {
  const std::lock_guard<std::mutex> guard(UsageLock());
  return Service() != nullptr;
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

void TIdStack::SetLastError(int32_t errorNumber) noexcept { socketapi::SetLastError(errorNumber); }

bool TIdStack::CheckForSocketError(long result, int32_t errorNumber,
                                   std::initializer_list<int32_t> tolerated) {
  if (result != -1) return false;
  if (std::find(tolerated.begin(), tolerated.end(), errorNumber) != tolerated.end()) return true;
  RaiseSocketError(errorNumber);
}

bool TIdStack::IsIP(const std::string& text) noexcept {
  uint32_t ip = 0;
  return socketapi::ParseIP(text, ip);
}

bool TIdStack::IsIPv6(const std::string& text) noexcept {
  socketapi::TIP6 ip;
  return socketapi::ParseIP6(text, ip);
}

std::string TIdStack::ResolveHost(const std::string& host) {
  return ResolveHostWithin(host, TDeadline()).front();
}

std::vector<std::string> TIdStack::ResolveHostWithin(const std::string& host,
                                                     const TDeadline& deadline) {
  if (SameText(host, "LOCALHOST")) return {"127.0.0.1"};
  if (IsIP(host) || IsIPv6(host)) return {host};
  std::vector<socketapi::TAddress> found;
  // An empty name or one with a NUL inside cannot name a host.
  if (host.empty() || host.find('\0') != std::string::npos || !LookUp(host, deadline, found)) {
    RaiseSocketError(kWSAHOST_NOT_FOUND);
  }
  std::vector<std::string> addresses;
  for (const socketapi::TAddress& address : found) {
    addresses.push_back(socketapi::FormatAddress(address));
  }
  return addresses;
}

uint32_t TIdStack::HToNL(uint32_t value) noexcept {
  if constexpr (std::endian::native == std::endian::big) return value;
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

uint32_t TIdStack::NToHL(uint32_t value) noexcept { return HToNL(value); }

}  // namespace varnel
