#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/ScriptedFtpServer.h"
#include "varnel/ftp/IdFTP.h"

namespace varnel::test {

// A client and a scripted server whose script begins with the greeting, for the FTP client's
// tests. The test adds the rest of the script; Connect starts it and connects without logging in
// (or with, when asked); Finish logs out and gives what the server received. Both wait at most
// kBoundMs for each reply and data connection, so that a client that waits wrongly fails the test
// instead of hanging it.
class FtpSession {
 public:
  static constexpr int32_t kBoundMs = 10000;

  // On a loopback address of its own, IPv4.
  FtpSession();
  // On a port the system chooses of `address`, such as "::1".
  explicit FtpSession(const std::string& address);

  ScriptedFtpServer& Server() { return Server_; }
  TIdFTP& Ftp() { return Ftp_; }

  void Connect(bool passive, bool login = false);

  // The control connection's local address, where an active-mode listener must listen.
  const std::string& LocalIP() const { return LocalIP_; }
  // The line this client must send to announce its port, its port masked: the PORT line on
  // IPv4, the EPRT line on IPv6 (MaskedPortLine, MaskedEprtLine).
  std::string MaskedPortLine() const;

  std::vector<std::string> Finish();

 private:
  ScriptedFtpServer Server_;
  TIdFTP Ftp_;
  std::string LocalIP_;
};

}  // namespace varnel::test
