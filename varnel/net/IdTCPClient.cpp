#include "varnel/net/IdTCPClient.h"

#include "varnel/connection/IdConnectionIntercept.h"
#include "varnel/net/IdSocketException.h"
#include "varnel/net/IdStack.h"

#include <vector>

namespace varnel {

TIdTCPClient::TIdTCPClient(TComponent* AOwner) : TIdTCPConnection(AOwner) {}

void TIdTCPClient::OpenConnection() {
  if (SocketHandle().HandleAllocated()) throw EIdAlreadyConnected();
  if (SocksInfo_.Version() != TSocksVersion::svNoSocks) {
    throw EIdException("SOCKS proxy connections are not supported.");
  }
  ClearConnectionState();
  // One deadline for the lookup and every connect: neither a silent name server nor a name with
  // many unanswered addresses can stretch ConnectTimeout.
  const TDeadline deadline = TDeadline::After(ConnectTimeout_);
  try {
    MakeSocket();
    if (!TIdStack::IsIP(Host_)) ReportStatus(TIdStatus::stResolving, Host_);
    const std::vector<std::string> addresses = TIdStack::ResolveHostWithin(Host_, deadline);
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (i > 0) MakeSocket();
      if (ConnectTo(addresses[i], deadline, i + 1 == addresses.size())) break;
    }
    ReportStatus(TIdStatus::stConnected);
    if (TIdConnectionIntercept* intercept = ActiveIntercept()) intercept->Connected(SocketHandle());
    if (OnConnected_) OnConnected_(*this);
  } catch (...) {
    CloseConnection();
    throw;
  }
}

void TIdTCPClient::MakeSocket() {
  SocketHandle().AllocateSocket();
  SocketHandle().SetIP(BoundIP_);
  SocketHandle().SetPort(0);
  SocketHandle().Bind();
  if (!UseNagle_) SocketHandle().SetNoDelay(true);
}

bool TIdTCPClient::ConnectTo(const std::string& address, const TDeadline& deadline, bool last) {
  ReportStatus(TIdStatus::stConnecting, address);
  try {
    SocketHandle().Connect(address, Port_, deadline.MillisecondsLeft());
  } catch (const EIdSocketError& e) {
    // A refused or unreachable address gives way to the next one; a deadline that has passed
    // leaves no time for it, and the last failure is the one reported.
    if (last || deadline.Passed() || e.ErrorNumber() == kWSAETIMEDOUT) throw;
    return false;
  }
  return true;
}

std::string TIdTCPClient::ConnectAndReadAll() {
  OpenConnection();
  std::string text;
  try {
    text = ReadAllText();
  } catch (...) {
    CloseConnection();
    throw;
  }
  CloseConnection();
  return text;
}

}  // namespace varnel
