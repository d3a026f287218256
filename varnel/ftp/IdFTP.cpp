#include "varnel/ftp/IdFTP.h"

#include <algorithm>
#include <limits>

#include "varnel/ftp/IdFTPException.h"
#include "varnel/ftp/IdSimpleServer.h"
#include "varnel/runtime/StringList.h"
#include "varnel/runtime/StringStream.h"
#include "varnel/runtime/SysUtils.h"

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

 private:
  std::atomic<TIdTCPConnection*>& Field_;
  std::recursive_mutex& Lock_;
  std::unique_ptr<T> Object_;
};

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
    OpenConnection();
    ReadReply({220});
    if (!autoLogin) return;
    CheckArgument(User_);
    if (ExecuteCommand("user " + User_, {230, 331}) == 331) {
      CheckArgument(Password_);
      ExecuteCommand("pass " + Password_, {230, 231});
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
  AnnouncedSize_ = -1;
  AbortDeferred_ = false;
  TransferThread_ = std::this_thread::get_id();
  try {
    if (Passive_) {
      TransferPassive(command, destination);
    } else {
      TransferActive(command, destination);
    }
    WriteDeferredAbort();
    ReadCompletionReply();
  } catch (...) {
    TransferThread_ = std::thread::id();
    try {
      WriteDeferredAbort();
    } catch (...) {
      // The transfer's own failure is the one to report; the control connection is gone anyway.
    }
    throw;
  }
  TransferThread_ = std::thread::id();
  // An abort that came while the completion reply was read finds no data connection and only
  // writes "ABOR", as it does after any transfer.
  WriteDeferredAbort();
}

void TIdFTP::WriteDeferredAbort() {
  if (AbortDeferred_.exchange(false) && IsConnected()) WriteLine("ABOR");
}

bool TIdFTP::OnTransferThread() const noexcept {
  const std::thread::id transfer = TransferThread_.load();
  return transfer == std::thread::id() || transfer == std::this_thread::get_id();
}

void TIdFTP::TransferActive(const std::string& command, TStream& destination) {
  DataChannel<TIdSimpleServer> channel(DataConnection_, DataChannelLock_);
  CopyWorkEvents();
  channel->SetBoundIP(SocketHandle().IP());
  // Any local process can connect to the data port: only the server's own connection is taken.
  channel->SetAllowedPeerIP(SocketHandle().PeerIP());
  channel->SetAcceptTimeout(TransferTimeout_);
  channel->SetReadTimeout(DataTimeout_);
  Watch_ = TControlWatch();
  channel->SetOnAcceptWait([this](TIdSimpleServer&) { WatchControlWhileAccepting(); });
  channel->BeginListening();
  AnnouncePort(channel->SocketHandle());
  ExecuteCommand(command, {125, 150});
  NotePreliminaryReply();
  if (!channel->AcceptConnection()) throw EIdDataConnectionNotAccepted();
  channel->ReadToStream(destination, -1, kUntilClose);
}

void TIdFTP::TransferPassive(const std::string& command, TStream& destination) {
  std::string host;
  int32_t port = 0;
  RequestPassive(host, port);
  if (port < 1 || port > 65535) throw EIdInvalidPassivePort(port);
  WriteLine(command);
  DataChannel<TIdTCPClient> channel(DataConnection_, DataChannelLock_);
  channel->SocksInfo().Assign(SocksInfo());
  channel->SetConnectTimeout(TransferTimeout_);
  channel->SetReadTimeout(DataTimeout_);
  CopyWorkEvents();
  // The data connection goes to the server we are talking to, whatever host the reply names:
  // trusting that address would let a server point this client at any other host.
  channel->SetHost(SocketHandle().PeerIP());
  channel->SetPort(port);
  channel->OpenConnection();
  try {
    ReadReply({125, 150});
    NotePreliminaryReply();
    channel->ReadToStream(destination, -1, kUntilClose);
  } catch (...) {
    channel->CloseConnection();
    throw;
  }
  channel->CloseConnection();
}

void TIdFTP::NotePreliminaryReply() { AnnouncedSize_ = AnnouncedSize(LastReplyLine()); }

void TIdFTP::ReadCompletionReply() {
  if (ReadReply({225, 226, 250, 426}) != 426) return;
  const std::string cutShort = LastReplyLine();
  // A server that ends with a lone 426 sends nothing more; the wait for the 226 is bounded.
  ReadReplyWithin({226}, TransferTimeout_);
  // The bytes received stay with the caller either way, but only a transfer that this client cut
  // short itself may end as a success: otherwise the caller would take a truncated file as whole.
  if (!TransferAbortedByCaller_) throw EIdProtocolReplyError(426, cutShort);
}

void TIdFTP::WatchControlWhileAccepting() {
  // A failure reply may have arrived in the same receive as the preliminary one: the lines
  // already buffered count as much as those still on the socket.
  if (SocketHandle().HandleAllocated() && SocketHandle().Readable(0)) PollInput(kRaiseIfClosed);
  if (!Watch_.sawLine) {
    const std::string_view pending = PendingView();
    // Only the bytes that arrived since the last look are searched. Blank lines before the reply
    // are skipped by every reply read; dropping them now keeps a flood of them from piling up.
    size_t start = 0;
    size_t i = static_cast<size_t>(Watch_.searched);
    for (; i < pending.size(); ++i) {
      const char c = pending[i];
      if (c == '\n' && Watch_.lineNonBlank) break;
      if (c == '\n') start = i + 1;
      if (static_cast<unsigned char>(c) > ' ') Watch_.lineNonBlank = true;
    }
    if (i < pending.size()) {
      Watch_.sawLine = true;
      const char first = Trim(pending.substr(start, i - start)).front();
      if (first == '4' || first == '5') {
        ReadReply();
        RaiseReplyError();
      }
    } else {
      Watch_.searched = static_cast<int64_t>(i - start);
      if (MaxLineLength() > 0 && static_cast<int64_t>(i - start) > int64_t{MaxLineLength()} + 1) {
        throw EIdLineTooLong(MaxLineLength());
      }
    }
    if (start > 0) ConsumeInput(static_cast<int32_t>(start));
    Watch_.skipped += static_cast<int64_t>(start);
  }
  // The blank lines dropped belong to the next reply as much as the bytes still buffered: a
  // reply read would count them too.
  if (MaxReplyBytes() > 0 && Watch_.skipped + PendingCount() > MaxReplyBytes()) {
    throw EIdReplyTooLarge(MaxReplyBytes());
  }
  if (!IsConnected()) throw EIdConnClosedGracefully();
}

void TIdFTP::AnnouncePort(TIdSocketHandle& handle) {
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

void TIdFTP::CopyWorkEvents() {
  TIdTCPConnection* data = DataConnection_;
  if (data == nullptr) return;
  data->SetOnWork(OnWork());
  data->SetOnWorkBegin(OnWorkBegin());
  data->SetOnWorkEnd(OnWorkEnd());
}

void TIdFTP::AbortTransfer() {
  if (OnTransferThread()) {
    if (IsConnected()) WriteLine("ABOR");
  } else {
    // Another thread's transfer: the control connection is that thread's to use, so it writes the
    // "ABOR" line itself once the data phase is over.
    AbortDeferred_ = true;
  }
  if (DataConnection_ != nullptr) TransferAbortedByCaller_ = true;
  CloseDataConnection();
}

void TIdFTP::CloseDataConnection() {
  const std::lock_guard<std::recursive_mutex> guard(DataChannelLock_);
  TIdTCPConnection* data = DataConnection_;
  if (data == nullptr) return;
  if (OnTransferThread()) {
    data->DropSocket();
    return;
  }
  // The transfer's thread may be using the socket right now: it is only shut down, which ends a
  // blocked read at once; its owner closes it.
  if (auto* listener = dynamic_cast<TIdSimpleServer*>(data)) listener->AbortAccept();
  data->SocketHandle().Interrupt();
}

}  // namespace varnel
