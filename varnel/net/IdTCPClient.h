#pragma once

#include <cstdint>
#include <string>

#include "varnel/connection/IdTCPConnection.h"

namespace varnel {

enum class TSocksVersion { svNoSocks, svSocks4, svSocks4A, svSocks5 };
enum class TSocksAuthentication { saNoAuthentication, saUsernamePassword };

// Proxy settings of a client connection. Only svNoSocks (a direct connection) is supported.
class TSocksInfo {
 public:
  TSocksAuthentication Authentication() const noexcept { return Authentication_; }
  void SetAuthentication(TSocksAuthentication value) noexcept { Authentication_ = value; }
  const std::string& Host() const noexcept { return Host_; }
  void SetHost(std::string value) { Host_ = std::move(value); }
  const std::string& Password() const noexcept { return Password_; }
  void SetPassword(std::string value) { Password_ = std::move(value); }
  int32_t Port() const noexcept { return Port_; }
  void SetPort(int32_t value) noexcept { Port_ = value; }
  const std::string& UserID() const noexcept { return UserID_; }
  void SetUserID(std::string value) { UserID_ = std::move(value); }
  TSocksVersion Version() const noexcept { return Version_; }
  void SetVersion(TSocksVersion value) noexcept { Version_ = value; }

  // Copies all six settings.
  void Assign(const TSocksInfo& source) { *this = source; }

 private:
  TSocksAuthentication Authentication_ = TSocksAuthentication::saNoAuthentication;
  std::string Host_;
  std::string Password_;
  int32_t Port_ = 1080;
  std::string UserID_;
  TSocksVersion Version_ = TSocksVersion::svNoSocks;
};

// A connection that connects out to Host:Port.
class TIdTCPClient : public TIdTCPConnection {
 public:
  explicit TIdTCPClient(TComponent* AOwner = nullptr);

  // Published settings.
  const std::string& Host() const noexcept { return Host_; }
  void SetHost(std::string host) { Host_ = std::move(host); }
  int32_t Port() const noexcept { return Port_; }
  void SetPort(int32_t port) noexcept { Port_ = port; }
  // Local address to connect from; empty: any.
  const std::string& BoundIP() const noexcept { return BoundIP_; }
  void SetBoundIP(std::string ip) { BoundIP_ = std::move(ip); }
  // False switches the TCP no-delay option on.
  bool UseNagle() const noexcept { return UseNagle_; }
  void SetUseNagle(bool value) noexcept { UseNagle_ = value; }
  TSocksInfo& SocksInfo() noexcept { return SocksInfo_; }
  const TSocksInfo& SocksInfo() const noexcept { return SocksInfo_; }
  const TNotifyEvent& OnConnected() const noexcept { return OnConnected_; }
  void SetOnConnected(TNotifyEvent handler) { OnConnected_ = std::move(handler); }
  // The bound on the connect, in ms (kNoTimeout: none, the default). A connect that is not made
  // by then fails with EIdSocketError 10060 (connection timed out).
  int32_t ConnectTimeout() const noexcept { return ConnectTimeout_; }
  void SetConnectTimeout(int32_t timeout) noexcept { ConnectTimeout_ = timeout; }

  // Connects: raises EIdAlreadyConnected when the socket is open; otherwise clears the connection
  // state, makes a socket bound to BoundIP, resolves Host and connects to Port, reporting
  // "Resolving hostname %s." (names only), "Connecting to %s." and "Connected.", then fires
  // OnConnected. Host is a name, a dotted IPv4 address or IPv6 text (without brackets); a name's
  // IPv4 and IPv6 addresses are tried in the resolver's order, each on a fresh socket
  // with its own "Connecting to %s.", until one takes the connection; ConnectTimeout bounds the
  // lookup and all the attempts together. The last attempt's failure is raised (10061 refused,
  // 10060 when the bound ran out, 11001 for a failed lookup). A failure after the socket was made
  // closes it and passes on. Proxies other than svNoSocks are refused with EIdException rather
  // than bypassed.
  void OpenConnection();
  // Connects, reads everything until the server closes and gives it; closes on every way out.
  std::string ConnectAndReadAll();

 private:
  // A fresh socket of the family bound to BoundIP, with the no-delay option as UseNagle says.
  void MakeSocket(TIdIPVersion version);
  // One connect attempt within the deadline, on the socket made before the lookup when it is the
  // first and of the address's family, else on a fresh one: true when made; false when it failed
  // and the next address may be tried; raises when it is the last or no time is left.
  bool ConnectTo(const std::string& address, const TDeadline& deadline, bool first, bool last);

  std::string Host_;
  int32_t Port_ = 0;
  std::string BoundIP_;
  bool UseNagle_ = true;
  TSocksInfo SocksInfo_;
  TNotifyEvent OnConnected_;
  int32_t ConnectTimeout_ = kNoTimeout;
};

}  // namespace varnel
