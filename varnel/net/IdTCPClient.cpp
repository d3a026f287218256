#include "varnel/net/IdTCPClient.h"

#include "varnel/connection/IdConnectionIntercept.h"
#include "varnel/net/IdSocketException.h"
#include "varnel/net/IdStack.h"

namespace varnel {

TIdTCPClient::TIdTCPClient(TComponent* AOwner) : TIdTCPConnection(AOwner) {}

void TIdTCPClient::OpenConnection() {
  if (SocketHandle().HandleAllocated()) throw EIdAlreadyConnected();
  if (SocksInfo_.Version() != TSocksVersion::svNoSocks) {
    throw EIdException("SOCKS proxy connections are not supported.");
  }
  ClearConnectionState();
  SocketHandle().AllocateSocket();
  try {
    SocketHandle().SetIP(BoundIP_);
    SocketHandle().SetPort(0);
    SocketHandle().Bind();
    if (!TIdStack::IsIP(Host_)) ReportStatus(TIdStatus::stResolving, Host_);
    const std::string address = TIdStack::ResolveHost(Host_);
    if (!UseNagle_) SocketHandle().SetNoDelay(true);
    ReportStatus(TIdStatus::stConnecting, address);
    SocketHandle().Connect(address, Port_, ConnectTimeout_);
    ReportStatus(TIdStatus::stConnected);
    if (TIdConnectionIntercept* intercept = ActiveIntercept()) intercept->Connected(SocketHandle());
    if (OnConnected_) OnConnected_(*this);
  } catch (...) {
    CloseConnection();
    throw;
  }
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
