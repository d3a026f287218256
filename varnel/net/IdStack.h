#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "varnel/runtime/Deadline.h"

namespace varnel {

// The Windows Sockets error numbers that the code raises or tests for. Each of them but the last
// has its description in TIdStack's table; the POSIX backend translates errno values into them.
constexpr int32_t kWSAEINTR = 10004;
constexpr int32_t kWSAEINVAL = 10022;
constexpr int32_t kWSAEWOULDBLOCK = 10035;  // also a receive whose time bound ran out
constexpr int32_t kWSAEINPROGRESS = 10036;
constexpr int32_t kWSAEAFNOSUPPORT = 10047;  // an address of the other family than the socket's
constexpr int32_t kWSAEADDRINUSE = 10048;
constexpr int32_t kWSAEADDRNOTAVAIL = 10049;
constexpr int32_t kWSAECONNABORTED = 10053;
constexpr int32_t kWSAECONNREFUSED = 10061;
constexpr int32_t kWSAECONNRESET = 10054;
constexpr int32_t kWSAENOTCONN = 10057;
constexpr int32_t kWSAESHUTDOWN = 10058;  // send or receive after the socket was shut down
constexpr int32_t kWSAETIMEDOUT = 10060;
constexpr int32_t kWSAHOST_NOT_FOUND = 11001;  // a failed lookup: no system error, no description

// The process-wide socket service object: the first network component creates it and the last one
// frees it (IncUsage / DecUsage, called by TIdComponent, on any thread: the count is kept under a
// lock, since a transfer may make and free its data connection off the main thread). It is also
// the one place where socket
// error numbers get their descriptions (which system errors become which number is the socket
// calls' business, in their backend), and LastError is the one place that asks for the error of a
// failed call. Everything else passes the number on as a value, so that no call made in between
// can change it.
class TIdStack {
 public:
  TIdStack(const TIdStack&) = delete;
  TIdStack& operator=(const TIdStack&) = delete;
  // Ends the system's socket service.
  ~TIdStack();

  static void IncUsage();
  static void DecUsage() noexcept;
  // The service object; valid while any network component exists.
  static TIdStack& Instance();
  static bool Exists() noexcept;

  // The description of a socket error number; empty for numbers without one.
  static const char* ErrorDescription(int32_t errorNumber) noexcept;
  // "Socket Error # %d" CR LF description.
  static std::string SocketErrorMessage(int32_t errorNumber);
  [[noreturn]] static void RaiseSocketError(int32_t errorNumber);
  // The socket error number of the last failed system call on this thread. Read it straight after
  // the call that failed, before any other call.
  static int32_t LastError() noexcept;
  // Makes LastError give the number, as a failed call would have left it.
  static void SetLastError(int32_t errorNumber) noexcept;
  // For result -1: true when errorNumber (the failed call's, from LastError) is among `tolerated`,
  // else raises EIdSocketError for it. False for any other result.
  static bool CheckForSocketError(long result, int32_t errorNumber,
                                  std::initializer_list<int32_t> tolerated = {});

  // "LOCALHOST" in any case gives 127.0.0.1 without a lookup, a dotted IPv4 address or IPv6 text
  // is used as it stands, any other name is looked up and its first address given. A failed
  // lookup raises EIdSocketError 11001 (kWSAHOST_NOT_FOUND).
  static std::string ResolveHost(const std::string& host);
  // Every IPv4 and IPv6 address of `host`, in the resolver's order, as text (dotted IPv4, IPv6 in
  // its canonical form); "LOCALHOST" and addresses as ResolveHost takes them. A lookup bounded by
  // `deadline` runs on a thread of its own that the caller waits for: when the deadline passes
  // first, EIdSocketError 10060 (kWSAETIMEDOUT) is raised and the lookup is left to end by itself,
  // holding nothing of the caller's. A failed lookup raises EIdSocketError 11001
  // (kWSAHOST_NOT_FOUND).
  static std::vector<std::string> ResolveHostWithin(const std::string& host,
                                                    const TDeadline& deadline);
  // Four decimal parts of 0 to 255 separated by dots, each of one to three digits, leading zeros
  // allowed ("127.00.00.5"; "010" is 10): exactly the addresses that the socket calls take
  // (socketapi::ParseIP, the one parser of dotted text).
  static bool IsIP(const std::string& text) noexcept;
  // IPv6 text without brackets or zone ("::1", "2001:db8::5", "::ffff:127.0.0.1"): exactly what
  // the socket calls take (socketapi::ParseIP6).
  static bool IsIPv6(const std::string& text) noexcept;

  static uint32_t HToNL(uint32_t value) noexcept;
  static uint32_t NToHL(uint32_t value) noexcept;

 private:
  // Starts the system's socket service; raises EIdStackInitializationFailed when it refuses.
  TIdStack();
};

}  // namespace varnel
