#include "support/FtpSession.h"

#include "support/LoopbackAddress.h"
#include "support/PortLine.h"
#include "support/TestSocket.h"

namespace varnel::test {

FtpSession::FtpSession() : Server_(ClaimLoopbackListener()) { Server_.Send("220 ready\r\n"); }

FtpSession::FtpSession(const std::string& address) : Server_(address, 0) {
  Server_.Send("220 ready\r\n");
}

void FtpSession::Connect(bool passive, bool login) {
  Server_.Start();
  Ftp_.SetHost(Server_.Address());
  Ftp_.SetPort(Server_.Port());
  Ftp_.SetReplyTimeout(kBoundMs);
  Ftp_.SetTransferTimeout(kBoundMs);
  Ftp_.SetPassive(passive);
  Ftp_.SetUser("anonymous");
  Ftp_.ConnectAndLogin(login);
  LocalIP_ = Ftp_.SocketHandle().IP();
}

std::string FtpSession::MaskedPortLine() const {
  return FamilyOf(LocalIP_) == socketapi::TFamily::IPv6 ? MaskedEprtLine(LocalIP_)
                                                        : test::MaskedPortLine(LocalIP_);
}

std::vector<std::string> FtpSession::Finish() {
  Ftp_.LogOut();
  return Server_.Transcript();
}

}  // namespace varnel::test
