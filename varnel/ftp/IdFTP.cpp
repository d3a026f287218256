#include "varnel/ftp/IdFTP.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "varnel/ftp/IdFTPException.h"
#include "varnel/ftp/IdSimpleServer.h"
#include "varnel/net/IdStack.h"
#include "varnel/runtime/StringList.h"
#include "varnel/runtime/StringStream.h"
#include "varnel/runtime/SysUtils.h"
#include "varnel/tls/IdTLSContext.h"
#include "varnel/tls/IdTLSIntercept.h"

namespace varnel {
namespace {

// Makes a new connection object the running transfer's DataConnection, and on every way out
// clears the field before the object is destroyed, so that nobody reaches a dead object through
// it. Another thread reaches the object only under `lock`, which the clearing and destruction
// take too. Destroying the object closes its socket without firing any event.
template <class T>
class DataChannel {
 public:
  DataChannel(std::atomic<TIdTCPConnection*>& field, std::recursive_mutex& lock)
      : Field_(field), Lock_(lock), Object_(std::make_unique<T>()) {
    Field_ = Object_.get();
  }
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;
  ~DataChannel() {
    const std::lock_guard<std::recursive_mutex> guard(Lock_);
    Field_ = nullptr;
    Object_.reset();
  }
  T* operator->() const noexcept { return Object_.get(); }
  T& operator*() const noexcept { return *Object_; }

 private:
  std::atomic<TIdTCPConnection*>& Field_;
  std::recursive_mutex& Lock_;
  std::unique_ptr<T> Object_;
};

// What a step of the transfer raises when it finds the caller's abort recorded; TransferData
// catches it and ends the transfer as AbortTransfer describes. It never leaves the client.
struct TAborted {};

// Takes the next comma-separated field off the front of `text`; the last field takes the rest.
std::string NextField(std::string& text) {
  const size_t comma = text.find(',');
  std::string field;
  if (comma == std::string::npos) {
    field.swap(text);
  } else {
    field = text.substr(0, comma);
    text.erase(0, comma + 1);
  }
  return field;
}

// The size a preliminary reply announces as "(N bytes)", the last such group of the line; -1 when
// there is none or the count is not a plain decimal number of at most 18 digits.
int64_t AnnouncedSize(std::string_view line) {
  const size_t suffix = line.rfind(" bytes)");
  if (suffix == std::string_view::npos) return -1;
  const size_t open = line.rfind('(', suffix);
  if (open == std::string_view::npos) return -1;
  const std::string_view digits = line.substr(open + 1, suffix - open - 1);
  if (digits.empty() || digits.size() > 18) return -1;
  int64_t size = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return -1;
    size = size * 10 + (c - '0');
  }
  return size;
}

// The port that `fields` (what follows a "(") names as an EPSV reply does: three times a
// delimiter, the port's one to five decimal digits, the delimiter again and ")". The delimiter may
// be any printable character but a digit (servers use "|" and "!"). None when the text is not of
// that form; the port is given as written, in range or not.
std::optional<int32_t> ExtendedPassiveFields(std::string_view fields) {
  constexpr size_t kMaxDigits = 5;
  if (fields.size() < 3) return std::nullopt;
  const char delimiter = fields[0];
  if (delimiter < '!' || delimiter > '~' || (delimiter >= '0' && delimiter <= '9') ||
      fields[1] != delimiter || fields[2] != delimiter) {
    return std::nullopt;
  }
  size_t i = 3;
  int32_t port = 0;
  while (i < fields.size() && i - 3 < kMaxDigits && fields[i] >= '0' && fields[i] <= '9') {
    port = port * 10 + (fields[i] - '0');
    ++i;
  }
  if (i == 3 || i + 1 >= fields.size() || fields[i] != delimiter || fields[i + 1] != ')') {
    return std::nullopt;
  }
  return port;
}

// The port of a reply to EPSV: the first group in brackets of the form above. Text around it
// (some servers end with ".", some name the command in brackets first) is not looked at.
int32_t ExtendedPassivePort(std::string_view line) {
  for (size_t open = line.find('('); open != std::string_view::npos;
       open = line.find('(', open + 1)) {
    const std::optional<int32_t> port = ExtendedPassiveFields(line.substr(open + 1));
    if (!port) continue;
    if (*port < 1 || *port > 65535) throw EIdInvalidPassivePort(*port);
    return *port;
  }
  throw EIdInvalidExtendedPassiveReply();
}

}  // namespace

TIdFTP::TIdFTP(TComponent* AOwner) : TIdTCPClient(AOwner) { SetPort(21); }

TIdFTP::~TIdFTP() = default;

void TIdFTP::CheckArgument(std::string_view argument) {
  if (argument.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw EIdIllegalCommandArgument();
  }
}

void TIdFTP::SetTransferType(TIdFTPTransferType value) {
  if (value == TransferType_) return;
  if (DataConnection_ != nullptr) return;
  TransferType_ = value;
  if (IsConnected()) AnnounceTransferType();
}

void TIdFTP::ConnectAndLogin(bool autoLogin) {
  try {
    // A TLS of an earlier connection has nothing to do with this one.
    ControlTLS_.reset();
    TLSContext_.reset();
    // What TLS trusts is read before anything goes out, so that a client that cannot have TLS
    // never connects at all.
    if (TLSMode_ == TIdFTPTLSMode::Required) TLSContext_ = std::make_unique<TIdTLSContext>(CAFile_);
    OpenConnection();
    ReadReply({220});
    if (TLSContext_) StartControlTLS();
    if (!autoLogin) return;
    CheckArgument(User_);
    if (ExecuteCommand("user " + User_, {230, 331}) == 331) {
      CheckArgument(Password_);
      ExecuteCommand("pass " + Password_, {230, 231});
    }
    if (ControlTLS_) {
      // Data connections are protected too; a server that will not protect them fails the login
      // rather than send a file in the clear.
      ExecuteCommand("PBSZ 0", 200);
      ExecuteCommand("PROT P", 200);
    }
    AnnounceTransferType();
    if (ExecuteCommand("syst", {200, 215, 500, 510}) == 500) {
      SystemDescription_ = "Unknown";
    } else {
      // The code's three digits go; the separator after them stays at the front.
      const std::string line = LastReplyLine();
      SystemDescription_ = line.size() > 3 ? line.substr(3) : std::string();
    }
  } catch (...) {
    CloseConnection();
    throw;
  }
}

void TIdFTP::StartControlTLS() {
  ExecuteCommand("AUTH TLS", 234);
  ControlTLS_ = std::make_unique<TIdTLSIntercept>(*TLSContext_);
  ControlTLS_->StartClient(*this, Host(), ReplyTimeout());
}

std::unique_ptr<TIdTLSIntercept> TIdFTP::StartDataTLS(TIdTCPConnection& data) {
  if (!ControlTLS_) return nullptr;
  auto tls = std::make_unique<TIdTLSIntercept>(*TLSContext_);
  tls->StartClient(data, Host(), TransferTimeout_, ControlTLS_.get());
  DataSessionReused_ = tls->SessionReused();
  DataProtocol_ = tls->Protocol();
  return tls;
}

void TIdFTP::AnnounceTransferType() {
  ExecuteCommand(TransferType_ == TIdFTPTransferType::ftASCII ? "type A" : "type I", 200);
}

void TIdFTP::ChangeDirectory(const std::string& directory) {
  CheckArgument(directory);
  ExecuteCommand("CWD " + directory, 250);
}

void TIdFTP::LogOut() {
  if (!IsConnected()) return;
  WriteLine("Quit");
  CloseConnection();
}

void TIdFTP::Retrieve(const std::string& name, TStream& destination) {
  CheckArgument(name);
  const int64_t start = destination.Position();
  TransferData("retr " + name, destination);
  // The server announced the size and then said it had sent the file: a different count means a
  // connection cut short (or padded) on the way, which the completion reply alone cannot show.
  // An ASCII transfer may change line ends, so only a binary one is held to its count.
  const int64_t received = destination.Position() - start;
  if (TransferType_ == TIdFTPTransferType::ftBinary && AnnouncedSize_ >= 0 &&
      received != AnnouncedSize_ && !TransferAbortedByCaller_) {
    throw EIdTransferIncomplete(received, AnnouncedSize_);
  }
}

void TIdFTP::ListDirectory(TStringList& lines, const std::string& specification, bool detailed) {
  CheckArgument(specification);
  TStringStream text;
  TransferData(Trim((detailed ? "list " : "nlst ") + specification), text);
  lines.SetText(text.DataString());
}

void TIdFTP::TransferData(const std::string& command, TStream& destination) {
  TransferAbortedByCaller_ = false;
  DataSessionReused_ = false;
  DataProtocol_.clear();
  AnnouncedSize_ = -1;
  CommandState_ = TCommandState::NotSent;
  {
    const std::lock_guard<std::recursive_mutex> guard(DataChannelLock_);
    Transfer_ = TTransferState{true, std::this_thread::get_id(), false};
  }
  // Marked over only once the transfer has written its last line, so that an abort from another
  // thread never writes on the control connection while this thread does.
  const auto over = [this] {
    const std::lock_guard<std::recursive_mutex> guard(DataChannelLock_);
    Transfer_.Running = false;
    Transfer_.Thread = std::thread::id();
  };
  try {
    RunTransfer(command, destination);
  } catch (...) {
    over();
    throw;
  }
  over();
}

void TIdFTP::RunTransfer(const std::string& command, TStream& destination) {
  try {
    if (Passive_) {
      TransferPassive(command, destination);
    } else {
      TransferActive(command, destination);
    }
    // The data has been read whole, or up to where an abort shut the connection down.
    CheckAbort();
  } catch (const TAborted&) {
    FinishAbortedTransfer();
    return;
  } catch (const EIdProtocolReplyError&) {
    if (!AbortRecorded()) throw;
    // Once the data command is out, a failure reply is its final one: perhaps the abort's doing
    // (a listener shut down refuses the server's connection, which the server reports). Either
    // way the command is over, and the abort ends the transfer.
    if (CommandState_ == TCommandState::Sent) CommandState_ = TCommandState::Answered;
    FinishAbortedTransfer();
    return;
  } catch (...) {
    // An abort shuts the data connection down, so a failure after it is the abort's doing.
    if (!AbortRecorded()) throw;
    FinishAbortedTransfer();
    return;
  }
  ReadCompletionReply();
}

void TIdFTP::CheckAbort() {
  if (AbortRecorded()) throw TAborted();
}

bool TIdFTP::AbortRecorded() {
  const std::lock_guard<std::recursive_mutex> guard(DataChannelLock_);
  return Transfer_.AbortRequested;
}

void TIdFTP::SendDataCommand(const std::string& command) {
  WriteLine(command);
  CommandState_ = TCommandState::Sent;
}

void TIdFTP::FinishAbortedTransfer() {
  TransferAbortedByCaller_ = true;
  // Before the data command, or after its final reply, there is nothing for the server to abort.
  if (CommandState_ != TCommandState::Sent) return;
  WriteLine("ABOR");
  // The data command's final reply, whatever it says (426 if the abort cut the transfer short,
  // 425 if the data connection never came, 226 if the server had finished), then the ABOR's own.
  while (ReadReplyWithin({}, TransferTimeout_) / 100 == 1) {
  }
  CommandState_ = TCommandState::Answered;
  ReadReplyWithin({225, 226}, TransferTimeout_);
}

void TIdFTP::TransferActive(const std::string& command, TStream& destination) {
  DataChannel<TIdSimpleServer> channel(DataConnection_, DataChannelLock_);
  // Declared after the channel, so destroyed before it.
  std::unique_ptr<TIdTLSIntercept> tls;
  CheckAbort();
  CopyWorkEvents();
  channel->SetBoundIP(SocketHandle().IP());
  // Any local process can connect to the data port: the server's own connection is taken at once,
  // one from elsewhere only as ForeignDataGrace allows.
  channel->SetAllowedPeerIP(SocketHandle().PeerIP());
  // Over TLS the handshake proves who connected, whatever its address: no wait for another.
  channel->SetForeignPeerGrace(ControlTLS_ ? 0 : ForeignDataGrace_);
  channel->SetAcceptTimeout(TransferTimeout_);
  channel->SetReadTimeout(DataTimeout_);
  channel->SetRecvBufferSize(DataRecvBufferSize_);
  channel->SetReceiveLinger(DataReceiveLinger_);
  Watch_ = TControlWatch();
  channel->SetOnAcceptWait([this](TIdSimpleServer& sender) { WatchControlWhileAccepting(sender); });
  channel->BeginListening();
  CheckAbort();
  AnnouncePort(channel->SocketHandle());
  CheckAbort();
  SendDataCommand(command);
  ReadReply({125, 150});
  NotePreliminaryReply();
  CheckAbort();
  bool accepted = false;
  try {
    accepted = channel->AcceptConnection();
  } catch (const EIdNoDataConnection&) {
    ReadCompletionSeenWhileAccepting();
    throw;
  } catch (const EIdDataConnectionAmbiguous&) {
    ReadCompletionSeenWhileAccepting();
    throw;
  }
  // The listener gives up only when told to, which the caller's abort does.
  CheckAbort();
  if (!accepted) throw EIdDataConnectionNotAccepted();
  // The server's connection came before its preliminary reply was read, but the handshake starts
  // only now: some servers reset a data connection whose handshake begins before that reply.
  tls = StartDataTLS(*channel);
  CheckAbort();
  channel->ReadToStream(destination, -1, kUntilClose);
}

void TIdFTP::ReadCompletionSeenWhileAccepting() {
  // The transfer fails, but the server has said it is done: its reply is read, so that the control
  // connection stays in step.
  if (!Watch_.sawCompletion) return;
  ReadReply();
  CommandState_ = TCommandState::Answered;
}

void TIdFTP::TransferPassive(const std::string& command, TStream& destination) {
  // Published before the PASV, as in active mode before the listener is made: an abort has the
  // same steps to meet in both modes.
  DataChannel<TIdTCPClient> channel(DataConnection_, DataChannelLock_);
  std::unique_ptr<TIdTLSIntercept> tls;
  CheckAbort();
  std::string host;
  int32_t port = 0;
  if (SocketHandle().IPVersion() == TIdIPVersion::IPv6) {
    port = RequestExtendedPassive();
  } else {
    RequestPassive(host, port);
  }
  CheckAbort();
  if (port < 1 || port > 65535) throw EIdInvalidPassivePort(port);
  SendDataCommand(command);
  channel->SocksInfo().Assign(SocksInfo());
  channel->SetConnectTimeout(TransferTimeout_);
  channel->SetReadTimeout(DataTimeout_);
  channel->SetRecvBufferSize(DataRecvBufferSize_);
  channel->SetReceiveLinger(DataReceiveLinger_);
  CopyWorkEvents();
  // The data connection goes to the server we are talking to, whatever host the reply names:
  // trusting that address would let a server point this client at any other host.
  channel->SetHost(SocketHandle().PeerIP());
  channel->SetPort(port);
  CheckAbort();
  // An abort before the socket exists finds nothing to shut down; the step after the connect
  // finds it recorded.
  try {
    channel->OpenConnection();
  } catch (const EIdSocketError& error) {
    // Refused or reset: the server may have given up on the command already. A connect that timed
    // out says nothing of the sort, and its bound is spent.
    if (error.ErrorNumber() != kWSAETIMEDOUT) ReadReplyAfterFailedConnect();
    throw;
  }
  try {
    CheckAbort();
    ReadReply({125, 150});
    NotePreliminaryReply();
    CheckAbort();
    tls = StartDataTLS(*channel);
    CheckAbort();
    channel->ReadToStream(destination, -1, kUntilClose);
  } catch (...) {
    channel->CloseConnection();
    throw;
  }
  channel->CloseConnection();
}

void TIdFTP::ReadReplyAfterFailedConnect() {
  // A server that refuses the command at once (550 for a missing file) may close its passive port
  // before this client reaches it, which refuses the connect or resets it once made: the reply
  // says why the transfer failed, and reading it keeps the control connection in step for the next
  // command.
  if (!IsConnected()) return;
  const int16_t code = ReadReplyWithin({}, TransferTimeout_);
  if (code / 100 == 1) return;
  CommandState_ = TCommandState::Answered;
  if (code >= 400) RaiseReplyError();
}

void TIdFTP::NotePreliminaryReply() { AnnouncedSize_ = AnnouncedSize(LastReplyLine()); }

void TIdFTP::ReadCompletionReply() {
  if (ReadReply({225, 226, 250, 426}) != 426) return;
  const std::string cutShort = LastReplyLine();
  // A server that ends with a lone 426 sends nothing more; the wait for the 226 is bounded.
  ReadReplyWithin({226}, TransferTimeout_);
  // The bytes received stay with the caller, but the transfer fails: otherwise the caller would
  // take a truncated file as whole. (A transfer the caller aborted does not come here.)
  throw EIdProtocolReplyError(426, cutShort);
}

void TIdFTP::WatchControlWhileAccepting(TIdSimpleServer& listener) {
  // The reply reader takes the first line of the server's next reply once it is whole, from the
  // bytes buffered with the preliminary reply as much as from those still on the socket; the
  // reply stays begun for the read that comes after.
  const std::string first = ReadReplyStart();
  if (!first.empty() && !Watch_.sawCompletion) {
    if (first.front() == '4' || first.front() == '5') {
      ReadReply();
      RaiseReplyError();
    }
    if (first.front() == '2') {
      // The server says it has sent the data: the listener ends its wait at once, taking what
      // it may take. The reply stays begun for the completion read.
      Watch_.sawCompletion = true;
      listener.PeerFinished();
    }
  }
  if (!IsConnected()) throw EIdConnClosedGracefully();
}

void TIdFTP::AnnouncePort(TIdSocketHandle& handle) {
  if (handle.IPVersion() == TIdIPVersion::IPv6) {
    // PORT carries IPv4 alone; EPRT names the family (2: IPv6) and the address as text.
    ExecuteCommand("EPRT |2|" + handle.IP() + "|" + std::to_string(handle.Port()) + "|", 200);
    return;
  }
  std::string address = handle.IP();
  std::replace(address.begin(), address.end(), '.', ',');
  const int32_t port = handle.Port();
  ExecuteCommand(
      "PORT " + address + "," + std::to_string(port / 256) + "," + std::to_string(port % 256), 200);
}

void TIdFTP::RequestPassive(std::string& host, int32_t& port) {
  ExecuteCommand("PASV", 227);
  const std::string line = Trim(LastReplyLine());
  const size_t open = line.find('(');
  const size_t close = line.find(')');
  std::string kept;
  if (open != std::string::npos && close != std::string::npos) {
    if (close > open) kept = line.substr(open + 1, close - open - 1);
  } else {
    const size_t space = line.rfind(' ');
    kept = space == std::string::npos ? line : line.substr(space + 1);
  }
  std::string fields[6];
  for (std::string& field : fields) field = NextField(kept);
  host = fields[0] + "." + fields[1] + "." + fields[2] + "." + fields[3];
  // Two statements, so that the fifth field is always the one named when both are not numbers.
  const int64_t high = StrToInt(fields[4]);
  const int64_t value = high * 256 + StrToInt(fields[5]);
  port = static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int32_t TIdFTP::RequestExtendedPassive() {
  ExecuteCommand("EPSV", 229);
  return ExtendedPassivePort(LastReplyLine());
}

void TIdFTP::CopyWorkEvents() {
  TIdTCPConnection* data = DataConnection_;
  if (data == nullptr) return;
  data->SetOnWork(OnWork());
  data->SetOnWorkBegin(OnWorkBegin());
  data->SetOnWorkEnd(OnWorkEnd());
}

void TIdFTP::AbortTransfer() {
  {
    const std::lock_guard<std::recursive_mutex> guard(DataChannelLock_);
    if (Transfer_.Running) {
      // The transfer's thread, at its next step, does the rest (see the header).
      Transfer_.AbortRequested = true;
      if (TIdTCPConnection* data = DataConnection_) InterruptDataConnection(*data);
      return;
    }
  }
  if (IsConnected()) WriteLine("ABOR");
}

void TIdFTP::Interrupt() noexcept {
  {
    const std::lock_guard<std::recursive_mutex> guard(DataChannelLock_);
    if (Transfer_.Running) {
      Transfer_.AbortRequested = true;
      if (TIdTCPConnection* data = DataConnection_) InterruptDataConnection(*data);
    }
  }
  SocketHandle().Interrupt();
}

void TIdFTP::InterruptDataConnection(TIdTCPConnection& data) noexcept {
  // Set before the shutdown, which also makes a listening socket readable: the listener tells
  // the two apart by the flag.
  if (auto* listener = dynamic_cast<TIdSimpleServer*>(&data)) listener->AbortAccept();
  data.SocketHandle().Interrupt();
}

void TIdFTP::CloseDataConnection() {
  const std::lock_guard<std::recursive_mutex> guard(DataChannelLock_);
  TIdTCPConnection* data = DataConnection_;
  if (data == nullptr) return;
  // A listener's socket is its own to close (it keeps the listening socket's number); another
  // thread may be using the socket right now: either way it is only shut down, which ends a
  // blocked wait or read at once, and its owner closes it.
  const bool ownThread = !Transfer_.Running || Transfer_.Thread == std::this_thread::get_id();
  if (ownThread && dynamic_cast<TIdSimpleServer*>(data) == nullptr) {
    data->DropSocket();
    return;
  }
  InterruptDataConnection(*data);
}

}  // namespace varnel
