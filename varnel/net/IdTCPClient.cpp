#include "varnel/net/IdTCPClient.h"

#include <vector>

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
  // One deadline for the lookup and every connect: neither a silent name server nor a name with
  // many unanswered addresses can stretch ConnectTimeout.
  const TDeadline deadline = TDeadline::After(ConnectTimeout_);
  try {
    // The socket is made and bound before the lookup, of the bound address's family, or else of
    // the host's when it is an address (IPv4 for a name); an address of the other family gets a
    // socket of its own.
    MakeSocket(TIdSocketHandle::VersionOf(BoundIP_.empty() ? Host_ : BoundIP_));
    if (!TIdStack::IsIP(Host_) && !TIdStack::IsIPv6(Host_)) {
      ReportStatus(TIdStatus::stResolving, Host_);
    }
    const std::vector<std::string> addresses = TIdStack::ResolveHostWithin(Host_, deadline);
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (ConnectTo(addresses[i], deadline, i == 0, i + 1 == addresses.size())) break;
    }
    ReportStatus(TIdStatus::stConnected);
    if (TIdConnectionIntercept* intercept = ActiveIntercept()) intercept->Connected(SocketHandle());
    if (OnConnected_) OnConnected_(*this);
  } catch (...) {
    CloseConnection();
    throw;
  }
}

void TIdTCPClient::MakeSocket(TIdIPVersion version) {
  SocketHandle().AllocateSocket(version);
  SocketHandle().SetIP(BoundIP_);
  SocketHandle().SetPort(0);
  SocketHandle().Bind();
  if (!UseNagle_) SocketHandle().SetNoDelay(true);
}

bool TIdTCPClient::ConnectTo(const std::string& address, const TDeadline& deadline, bool first,
                             bool last) {
  const TIdIPVersion version = TIdSocketHandle::VersionOf(address);
  try {
    // Every attempt after the first has a fresh socket, as has one of the other family.
    if (!first || version != SocketHandle().IPVersion()) MakeSocket(version);
    ReportStatus(TIdStatus::stConnecting, address);
    SocketHandle().Connect(address, Port_, deadline.MillisecondsLeft());
  } catch (const EIdSocketError& e) {
    // A refused or unreachable address gives way to the next one; a deadline that has passed
    // leaves no time for it, and the last failure is the one reported.
    if (last || deadline.Passed() || e.ErrorNumber() == kWSAETIMEDOUT) throw;
    return false;
  } catch (const EIdInvalidSocket&) {
    // A system without the family's sockets (IPv6 switched off) leaves the other addresses.
    if (last) throw;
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
