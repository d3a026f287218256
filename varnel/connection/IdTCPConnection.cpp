#include "varnel/connection/IdTCPConnection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>

#include "varnel/connection/IdConnectionIntercept.h"
#include "varnel/connection/IdException.h"
#include "varnel/net/IdStack.h"
#include "varnel/net/SocketApi.h"
#include "varnel/runtime/FileStream.h"
#include "varnel/runtime/SysUtils.h"

namespace varnel {
namespace {

constexpr int32_t kPollTimeout = 1;
// The single-byte command that only reads a reply.
const std::string kReplyOnlyMarker(1, '\0');

// The code of a reply's last line: "+OK" is 1, "-ERR" is 0, otherwise the number its first three
// characters make, or 0 when they make none.
int16_t ReplyCodeOf(std::string_view line) {
  if (StartsWithText(line, "+OK")) return 1;
  if (StartsWithText(line, "-ERR")) return 0;
  const std::string_view digits = line.substr(0, 3);
  if (digits.empty()) return 0;
  int16_t code = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    code = static_cast<int16_t>(code * 10 + (c - '0'));
  }
  return code;
}

int32_t Clamp32(int64_t value) {
  return static_cast<int32_t>(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

}  // namespace

TIdTCPConnection::TIdTCPConnection(TComponent* AOwner) : TIdComponent(AOwner) {}

TIdTCPConnection::~TIdTCPConnection() = default;

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* intercept) {
  if (intercept == Intercept_) return;
  if (Intercept_ != nullptr) RemoveFreeNotification(Intercept_);
  Intercept_ = intercept;
  if (Intercept_ != nullptr) {
    FreeNotification(Intercept_);
  } else {
    InterceptEnabled_ = false;
  }
}

void TIdTCPConnection::SetInterceptEnabled(bool value) {
  if (value && Intercept_ == nullptr && !Loading()) throw EIdInterceptPropIsNil();
  InterceptEnabled_ = value;
}

void TIdTCPConnection::SetRecvBufferSize(int32_t size) {
  RecvBufferSize_ = std::max<int32_t>(size, 1);
}

std::string TIdTCPConnection::LastReplyLine() const { return std::string(LastReplyView()); }

void TIdTCPConnection::Notification(TComponent* component, TOperation operation) {
  TIdComponent::Notification(component, operation);
  if (operation == TOperation::opRemove && component != nullptr && component == Intercept_) {
    SetIntercept(nullptr);
  }
}

TIdConnectionIntercept* TIdTCPConnection::ActiveIntercept() const noexcept {
  return InterceptEnabled_ ? Intercept_ : nullptr;
}

void TIdTCPConnection::OpenOnIntercept() {
  if (IsConnected()) throw EIdAlreadyConnected();
  const TIdConnectionIntercept* intercept = ActiveIntercept();
  if (intercept == nullptr || !intercept->InterceptsReceive() || !intercept->InterceptsSend()) {
    throw EIdTCPConnectionError(
        "Opening on the intercept alone needs an enabled intercept that takes over receiving and "
        "sending.");
  }
  ClearConnectionState();
  OnInterceptAlone_ = true;
}

void TIdTCPConnection::NotifyDisconnected() {
  if (OnDisconnected_) OnDisconnected_(*this);
}

void TIdTCPConnection::ClearConnectionState() {
  SocketHandle_.Reset();
  PendingInput_.SetSize(0);
  PendingStart_ = 0;
  SearchedForLF_ = 0;
  ReplyStart_ = TReplyStart();
  ConnectionClosed_ = false;
  OnInterceptAlone_ = false;
}

void TIdTCPConnection::CheckPeerClosed(bool raiseIfClosed, bool ignoreBuffer) {
  if (!ConnectionClosed_ && IsOpen()) return;
  if (IsOpen()) DropSocket();
  if (raiseIfClosed && (PendingSize() == 0 || ignoreBuffer)) {
    throw EIdConnClosedGracefully();
  }
}

int32_t TIdTCPConnection::PollInput(bool raiseIfClosed) {
  return ReceiveChunk(raiseIfClosed, kPollTimeout, kAppendToInput, nullptr);
}

int16_t TIdTCPConnection::CheckReplyCode(int16_t code, const TIdReplyCodes& allowed) {
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), code) == allowed.end()) {
    RaiseReplyError();
  }
  return code;
}

bool TIdTCPConnection::IsConnected() {
  CheckPeerClosed(kQuietIfClosed, kHeedBuffer);
  return IsOpen();
}

void TIdTCPConnection::CloseConnection() { DropSocket(); }

void TIdTCPConnection::DropSocket() {
  if (IsOpen()) {
    const std::string peer = SocketHandle_.PeerIP();
    ReportStatus(TIdStatus::stDisconnecting, peer);
    SocketHandle_.CloseSocket();
    OnInterceptAlone_ = false;
    ConnectionClosed_ = true;
    ReportStatus(TIdStatus::stDisconnected, peer);
    NotifyDisconnected();
  }
  if (TIdConnectionIntercept* intercept = ActiveIntercept()) intercept->Disconnected();
}

std::string TIdTCPConnection::TakeText(int32_t count) {
  if (count < 0 || PendingSize() < count) throw EIdNotEnoughDataInBuffer();
  std::string text(PendingData(), static_cast<size_t>(count));
  ConsumeInput(count);
  return text;
}

int16_t TIdTCPConnection::ReadReply(const TIdReplyCodes& allowed) {
  return ReadReplyWithin(allowed, ReplyTimeout_);
}

int16_t TIdTCPConnection::ReadReplyWithin(const TIdReplyCodes& allowed, int32_t timeout) {
  ReadReplyLines(TDeadline::After(timeout));
  ReplyCode_ = ReplyCodeOf(LastReplyView());
  // Nothing of this frame needs destroying when the check raises, so a refused reply unwinds
  // straight to its handler.
  return CheckReplyCode(ReplyCode_, allowed);
}

void TIdTCPConnection::ReadReplyLines(const TDeadline& deadline) {
  ReplyLines_.Clear();
  // One deadline and one byte budget for the whole reply: a server that trickles lines, or blank
  // lines, can stretch neither.
  int64_t budget = ReplyByteBudget();
  std::string first;
  if (ReplyStart_.Held) {
    first = std::move(ReplyStart_.Line);
    budget = ReplyStart_.Budget;
  } else {
    // Blank lines a watch dropped count against this reply, as they would had it read them.
    if (ReplyStart_.Begun) budget = ReplyStart_.Budget;
    ReplyStart_ = TReplyStart();
    first = ReadReplyLine(deadline, budget);
  }
  ReplyStart_ = TReplyStart();
  const bool multiLine = first.size() > 3 && first[3] == '-';
  // A multi-line reply runs to a line that begins with the same code and a blank, or to a line
  // too short to hold one; lines between stay in the reply whatever they hold.
  const std::string closing = multiLine ? first.substr(0, 3) + ' ' : std::string();
  ReplyLines_.Add(std::move(first));
  while (multiLine) {
    if (MaxReplyLines_ > 0 && ReplyLines_.Count() >= MaxReplyLines_) {
      throw EIdReplyTooLong(MaxReplyLines_);
    }
    std::string line = ReadReplyLine(deadline, budget);
    const bool last = line.size() < 4 || StartsWithText(line, closing);
    ReplyLines_.Add(std::move(line));
    if (last) break;
  }
}

void TIdTCPConnection::RaiseReplyError() {
  // The line is copied into the exception as it is made, so that no temporary is left for the
  // unwinding to destroy.
  throw EIdProtocolReplyError(ReplyCode_, LastReplyView());
}

void TIdTCPConnection::RaiseReplyErrorAs(TIdExceptionClass exceptionClass) {
  exceptionClass(LastReplyLine());
  // A raiser that returns has broken its contract; fall back to the reply error.
  throw EIdProtocolReplyError(ReplyCode_, LastReplyLine());
}

int32_t TIdTCPConnection::ReceiveChunk(bool raiseIfClosed, int32_t timeout, bool appendToInput,
                                       TIdBuffer* target) {
  const TDeadline deadline = TDeadline::After(timeout);
  if (target != nullptr) {
    return ReceiveInto(raiseIfClosed, deadline, appendToInput, target->Memory(),
                       static_cast<int32_t>(target->Size()))
        .Count;
  }
  if (appendToInput) return ReceiveIntoPending(raiseIfClosed, deadline).Count;
  return ReceiveInto(raiseIfClosed, deadline, appendToInput, Scratch(), RecvBufferSize_).Count;
}

TIdTCPConnection::TReceipt TIdTCPConnection::ReceiveIntoPending(bool raiseIfClosed,
                                                                const TDeadline& deadline) {
  return ReceiveInto(raiseIfClosed, deadline, kAppendToInput, Scratch(), RecvBufferSize_);
}

char* TIdTCPConnection::Scratch() {
  // Room, not size: every receive writes its bytes before anything reads them, so none is zeroed
  // first, and the memory is had only when a receive needs it.
  ReceiveScratch_.Reserve(RecvBufferSize_);
  return ReceiveScratch_.Memory();
}

TIdTCPConnection::TReceipt TIdTCPConnection::ReceiveInto(bool raiseIfClosed,
                                                         const TDeadline& deadline,
                                                         bool appendToInput, char* target,
                                                         int32_t size) {
  // A connection found closed is dropped by the check, so what is still open is connected.
  CheckPeerClosed(raiseIfClosed, kHeedBuffer);
  if (!IsOpen()) return {TReceived::Closed, 0};
  TIdConnectionIntercept* intercept = ActiveIntercept();
  const bool intercepted = intercept != nullptr && intercept->InterceptsReceive();
  if (!intercepted && !SocketHandle_.HandleAllocated()) {
    // Open on an intercept that no longer receives: there is nothing to receive from, as after
    // the peer's close.
    ConnectionClosed_ = true;
    CheckPeerClosed(raiseIfClosed, kHeedBuffer);
    return {TReceived::Closed, 0};
  }
  if (intercepted) {
    // The intercept may hold bytes the socket no longer shows, and may need several receives for
    // one piece of what it gives: it does the waiting, within the same bound.
    intercept->SetReceiveDeadline(deadline.Bounded() ? deadline : TDeadline::After(ReadTimeout_));
  } else if (deadline.Bounded()) {
    if (!SocketHandle_.Readable(deadline)) return {TReceived::TimedOut, 0};
  } else {
    // Without a limit, the blocking receive itself is the wait: a readiness check first would
    // only double the system calls of every chunk of a large transfer. ReadTimeout bounds that
    // wait in the socket itself, which costs no call per receive.
    SocketHandle_.SetReceiveTimeout(ReadTimeout_);
    if (ReceiveLinger_ > 0 && LastReceiveShort_) LingerForBytes();
  }
  long n = intercepted ? intercept->RecvInstead(SocketHandle_, target, size)
                       : SocketHandle_.Recv(target, static_cast<size_t>(size));
  const int32_t error = n < 0 ? TIdStack::LastError() : 0;
  if (error == kWSAEWOULDBLOCK) {
    // The receive's wait ran out with no byte: without a deadline that is the socket's receive
    // bound (or the intercept's, set from ReadTimeout), the peer silent for ReadTimeout, and
    // nobody but this connection to say so.
    if (!deadline.Bounded()) throw EIdReadTimeout();
    return {TReceived::TimedOut, 0};
  }
  ConnectionClosed_ = n == 0;
  LastReceiveShort_ = n < size;
  if (n < 0) {
    EndOnShutdown(error, TDirection::Receiving);
    n = 0;
  }
  if (ASCIIFilter_) {
    for (long i = 0; i < n; ++i) target[i] = static_cast<char>(target[i] & 0x7F);
  }
  if (appendToInput) {
    AppendPending(target, n);
  } else {
    ReportWork(TWorkMode::wkReading, n);
  }
  if (intercept != nullptr) intercept->Received(target, static_cast<int32_t>(n));
  CheckPeerClosed(raiseIfClosed, kHeedBuffer);
  return {n > 0 ? TReceived::Data : TReceived::Closed, static_cast<int32_t>(n)};
}

void TIdTCPConnection::LingerForBytes() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(ReceiveLinger_);
  while (!SocketHandle_.Readable(0) && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
}

void TIdTCPConnection::EndOnShutdown(int32_t errorNumber, TDirection direction) {
  if (errorNumber == kWSAECONNRESET || errorNumber == kWSAECONNABORTED) {
    // The peer (or the system) has dropped the connection: it is closed here as after an orderly
    // close, so that nothing more goes out on it, not even a logout. A receive still tells of the
    // reset, which may have cut the data short.
    if (IsOpen()) DropSocket();
    if (direction == TDirection::Receiving) TIdStack::RaiseSocketError(errorNumber);
    return;
  }
  TIdStack::CheckForSocketError(-1, errorNumber, {kWSAESHUTDOWN});
  if (IsOpen()) DropSocket();
  if (direction == TDirection::Sending || PendingSize() == 0) {
    TIdStack::RaiseSocketError(kWSAESHUTDOWN);
  }
}

std::string TIdTCPConnection::ReadLine(const std::string& terminator, int32_t timeout) {
  TReceived ended = TReceived::Data;
  return ReadLineBefore(terminator.empty() ? std::string_view("\n") : terminator,
                        terminator.empty() ? TLineEnd::Default : TLineEnd::Given,
                        TDeadline::After(timeout), nullptr, ended);
}

std::string TIdTCPConnection::ReadLineBefore(std::string_view t, TLineEnd lineEnd,
                                             const TDeadline& deadline, int64_t* replyBudget,
                                             TReceived& ended) {
  LineTimedOut_ = false;
  ended = TReceived::Data;
  const int64_t budget =
      replyBudget != nullptr ? *replyBudget : std::numeric_limits<int64_t>::max();
  // Bytes already searched are not searched again after the next receive, nor by the next call
  // for the default line end; only a terminator that straddles the old end needs its first bytes
  // looked at once more.
  int64_t searchFrom = lineEnd == TLineEnd::Default ? SearchedForLF_ : 0;
  int64_t found = -1;
  const int64_t slack = static_cast<int64_t>(t.size()) - 1 + (lineEnd == TLineEnd::Default ? 1 : 0);
  while (true) {
    const int64_t size = PendingSize();
    if (size - searchFrom >= static_cast<int64_t>(t.size())) {
      const char* base = PendingData();
      const size_t hit =
          std::string_view(base + searchFrom, static_cast<size_t>(size - searchFrom)).find(t);
      if (hit != std::string_view::npos) {
        found = searchFrom + static_cast<int64_t>(hit);
        break;
      }
      searchFrom = size - static_cast<int64_t>(t.size()) + 1;
    }
    // The unterminated bytes may end in the first bytes of the terminator (and, for the default
    // one, a CR that will be dropped); only what lies beyond those counts against the cap.
    if (MaxLineLength_ > 0 && size - slack > MaxLineLength_) throw EIdLineTooLong(MaxLineLength_);
    if (size - slack > budget) throw EIdReplyTooLarge(MaxReplyBytes_);
    CheckPeerClosed(kRaiseIfClosed, kIgnoreBuffer);
    // Each receive waits only for what is left of the whole line's time.
    const TReceipt receipt = ReceiveIntoPending(kRaiseIfClosed, deadline);
    if (receipt.Outcome != TReceived::Data) {
      LineTimedOut_ = true;
      ended = receipt.Outcome;
      if (lineEnd == TLineEnd::Default) SearchedForLF_ = searchFrom;
      return std::string();
    }
  }
  int64_t length = found;
  const bool dropCR = lineEnd == TLineEnd::Default && found > 0 && PendingData()[found - 1] == '\r';
  if (dropCR) --length;
  if (MaxLineLength_ > 0 && length > MaxLineLength_) throw EIdLineTooLong(MaxLineLength_);
  const int64_t taken = found + static_cast<int64_t>(t.size());
  if (taken > budget) throw EIdReplyTooLarge(MaxReplyBytes_);
  if (replyBudget != nullptr) *replyBudget -= taken;
  std::string line = TakeText(static_cast<int32_t>(taken));
  line.resize(static_cast<size_t>(length));
  return line;
}

void TIdTCPConnection::ConsumeInput(int32_t count) {
  if (count < 0 || PendingSize() < count) throw EIdNotEnoughDataInBuffer();
  DropPending(count);
  ReportWork(TWorkMode::wkReading, count);
}

void TIdTCPConnection::DropPending(int64_t count) noexcept {
  SearchedForLF_ = 0;
  PendingStart_ += std::clamp<int64_t>(count, 0, PendingSize());
  if (PendingStart_ == PendingInput_.Size()) {
    PendingInput_.SetSize(0);
    PendingStart_ = 0;
  }
}

void TIdTCPConnection::DiscardTaken() noexcept {
  // What was taken off the front goes now, once per receive rather than once per line.
  if (PendingStart_ > 0) {
    PendingInput_.DiscardFront(PendingStart_);
    PendingStart_ = 0;
  }
  PendingInput_.SetPosition(PendingInput_.Size());
}

void TIdTCPConnection::AppendPending(const char* data, int64_t count) {
  DiscardTaken();
  PendingInput_.Write(data, count);
}

int16_t TIdTCPConnection::ExecuteCommand(const std::string& command, const TIdReplyCodes& allowed) {
  if (command != kReplyOnlyMarker) WriteLine(command);
  return ReadReply(allowed);
}

int16_t TIdTCPConnection::ExecuteCommand(const std::string& command, int16_t code) {
  return code == -1 ? ExecuteCommand(command, TIdReplyCodes{})
                    : ExecuteCommand(command, TIdReplyCodes{code});
}

void TIdTCPConnection::WriteText(std::string_view text) {
  if (!text.empty()) SendBlock(text.data(), static_cast<int64_t>(text.size()));
}

void TIdTCPConnection::WriteLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text).append("\r\n");
  WriteText(line);
}

int64_t TIdTCPConnection::ReplyByteBudget() const noexcept {
  return MaxReplyBytes_ > 0 ? MaxReplyBytes_ : std::numeric_limits<int64_t>::max();
}

std::string TIdTCPConnection::ReadNonBlankLine() {
  int64_t budget = ReplyByteBudget();
  return ReadReplyLine(TDeadline::After(ReplyTimeout_), budget);
}

std::string TIdTCPConnection::ReadReplyLine(const TDeadline& deadline, int64_t& replyBudget) {
  while (true) {
    TReceived ended = TReceived::Data;
    std::string line = NextReplyLine(deadline, replyBudget, ended);
    if (ended == TReceived::TimedOut) throw EIdReadTimeout();
    // A line cut short by the peer's close: the next read raises EIdConnClosedGracefully, which is
    // what happened.
    if (ended == TReceived::Data) return line;
  }
}

std::string TIdTCPConnection::NextReplyLine(const TDeadline& deadline, int64_t& replyBudget,
                                            TReceived& ended) {
  while (true) {
    std::string line = ReadLineBefore("\n", TLineEnd::Default, deadline, &replyBudget, ended);
    TrimInPlace(line);
    if (ended != TReceived::Data || !line.empty()) return line;
  }
}

std::string TIdTCPConnection::ReadReplyStart() {
  if (!ReplyStart_.Begun) {
    ReplyStart_.Begun = true;
    ReplyStart_.Budget = ReplyByteBudget();
  }
  const TDeadline noWait = TDeadline::After(0);
  if (!ReplyStart_.Held) {
    TReceived ended = TReceived::Data;
    std::string line = NextReplyLine(noWait, ReplyStart_.Budget, ended);
    if (ended != TReceived::Data) return std::string();
    ReplyStart_.Line = std::move(line);
    ReplyStart_.Held = true;
  } else if (IsConnected()) {
    // What arrives after the line kept stays buffered for later, within the same cap.
    ReceiveIntoPending(kRaiseIfClosed, noWait);
  }
  if (PendingSize() > ReplyStart_.Budget) throw EIdReplyTooLarge(MaxReplyBytes_);
  return ReplyStart_.Line;
}

void TIdTCPConnection::SendBlock(const void* data, int64_t count) {
  if (count <= 0 || data == nullptr) return;
  CheckPeerClosed(kRaiseIfClosed, kIgnoreBuffer);
  const char* next = static_cast<const char*>(data);
  int64_t left = count;
  while (left > 0) {
    // One send takes at most 2 GiB; the loop hands over the rest.
    const int32_t piece = Clamp32(left);
    TIdConnectionIntercept* intercept = ActiveIntercept();
    // Open on an intercept that no longer sends, the send finds the connection closed.
    const long n = intercept != nullptr && intercept->InterceptsSend()
                       ? intercept->SendInstead(SocketHandle_, next, piece)
                   : SocketHandle_.HandleAllocated()
                       ? SocketHandle_.Send(next, static_cast<size_t>(piece))
                       : 0;
    const int32_t error = n < 0 ? TIdStack::LastError() : 0;
    ConnectionClosed_ = n == 0;
    // A write on a closed connection raises whatever is buffered: a send of 0 bytes (an
    // intercept's word for the peer's close) with received bytes still pending would otherwise
    // be tried again without end.
    CheckPeerClosed(kRaiseIfClosed, kIgnoreBuffer);
    if (n < 0) {
      // Returns only for a reset, whose connection is closed now: what is left is lost with it,
      // as after the peer's orderly close, and the next read or write tells of the close.
      EndOnShutdown(error, TDirection::Sending);
      return;
    }
    ReportWork(TWorkMode::wkWriting, n);
    if (intercept != nullptr) intercept->Sent(next, static_cast<int32_t>(n));
    next += n;
    left -= n;
  }
}

void TIdTCPConnection::WriteNetInt(uint32_t value, bool toNetworkOrder) {
  const uint32_t wire = toNetworkOrder ? TIdStack::HToNL(value) : value;
  SendBlock(&wire, sizeof wire);
}

void TIdTCPConnection::WriteFromStream(TStream& stream, bool fromStart, bool sendLength) {
  if (fromStart) stream.SetPosition(0);
  const int64_t total = stream.Size() - stream.Position();
  if (sendLength) WriteNetInt(static_cast<uint32_t>(total), kNetworkOrder);
  WithinWorkSpan(TWorkMode::wkWriting, Clamp32(total), [&] {
    const int32_t chunk = std::max<int32_t>(SendBufferSize_, 1);
    TIdBuffer scratch;
    scratch.SetSize(chunk);
    while (true) {
      const int64_t k = std::min<int64_t>(stream.Size() - stream.Position(), chunk);
      if (k <= 0) break;
      const int64_t got = stream.Read(scratch.Memory(), k);
      if (got <= 0) throw EIdNoDataToRead();
      SendBlock(scratch.Memory(), got);
    }
  });
}

int32_t TIdTCPConnection::WriteFileContents(const std::string& fileName, bool allowSystemTransfer) {
  TFileStream file(fileName);
  if (!allowSystemTransfer || InterceptEnabled_) {
    WriteFromStream(file, kFromStart, kNoLength);
    return Clamp32(file.Size());
  }
  // The system's file send hands the file to the kernel without copying it through us. A failure
  // raises as the stream path does, so that it cannot be mistaken for an empty file.
  CheckPeerClosed(kRaiseIfClosed, kIgnoreBuffer);
  const int64_t size = file.Size();
  int64_t offset = 0;
  while (offset < size) {
    int32_t error = 0;
    const long n = socketapi::SendFile(SocketHandle_.Handle(), file.Handle(), offset,
                                       std::min<int64_t>(size - offset, 1 << 30), error);
    if (error == kWSAEINTR) continue;
    if (n < 0) {
      EndOnShutdown(error, TDirection::Sending);
      break;  // A reset: the connection is closed, as in SendBlock.
    }
    if (n == 0) break;  // The file shrank while being sent.
  }
  return Clamp32(offset);
}

std::string TIdTCPConnection::ReadCurrentText() {
  if (!IsConnected()) return std::string();
  ReceiveChunk(kQuietIfClosed, kNoTimeout, kAppendToInput, nullptr);
  return TakeText(PendingCount());
}

std::string TIdTCPConnection::ReadAllText() {
  std::string text;
  WithinWorkSpan(TWorkMode::wkReading, 0, [&] {
    while (IsConnected()) text += ReadCurrentText();
    // Bytes that were buffered before the close became known belong to the text too.
    text += TakeText(PendingCount());
  });
  return text;
}

void TIdTCPConnection::ResizeKeepingPosition(TStream& stream, int64_t newSize) {
  const int64_t position = stream.Position();
  stream.SetSize(newSize);
  if (stream.Position() != position) stream.SetPosition(position);
}

void TIdTCPConnection::ReadFixed(void* destination, int32_t count) {
  if (count <= 0 || destination == nullptr) return;
  while (PendingSize() < count) {
    CheckPeerClosed(kRaiseIfClosed, kIgnoreBuffer);
    ReceiveChunk(kRaiseIfClosed, kNoTimeout, kAppendToInput, nullptr);
  }
  std::memcpy(destination, PendingData(), static_cast<size_t>(count));
  ConsumeInput(count);
}

uint32_t TIdTCPConnection::ReadNetInt(bool fromNetworkOrder) {
  uint32_t value = 0;
  ReadFixed(&value, sizeof value);
  return fromNetworkOrder ? TIdStack::NToHL(value) : value;
}

void TIdTCPConnection::ReadToStream(TStream& stream, int32_t byteCount, bool untilClose) {
  if (byteCount == -1 && !untilClose) {
    byteCount = static_cast<int32_t>(ReadNetInt(kNetworkOrder));
  }
  // A negative count other than "not given" (say, a hostile length announcement) reads nothing.
  if (byteCount < -1 || (byteCount == -1 && !untilClose)) byteCount = 0;
  if (byteCount >= 0) ResizeKeepingPosition(stream, stream.Position() + byteCount);
  // Until the peer closes there is no count at all: a transfer past 2 GiB must not stop early.
  int64_t remaining = untilClose ? std::numeric_limits<int64_t>::max() : byteCount;
  WithinWorkSpan(TWorkMode::wkReading, untilClose ? 0 : byteCount, [&] {
    const int64_t waiting = std::min<int64_t>(PendingSize(), remaining);
    if (waiting > 0) {
      stream.WriteBuffer(PendingData(), waiting);
      DropPending(waiting);
      if (!untilClose) remaining -= waiting;
    }
    // A memory stream is received into in place; any other stream through a buffer of our own.
    TMemoryStream* memory = AsMemoryStream(stream);
    TIdBuffer buffer;
    while (remaining > 0 && IsConnected()) {
      const int32_t c = static_cast<int32_t>(std::min<int64_t>(remaining, RecvBufferSize()));
      int32_t n;
      if (memory != nullptr) {
        n = ReceiveInto(!untilClose, TDeadline(), kKeepInTarget, memory->WritePointer(c), c).Count;
        memory->CommitWrite(n);
      } else {
        // Room, not size: the bytes are written before they are read, so none is zeroed first.
        buffer.Reserve(c);
        n = ReceiveInto(!untilClose, TDeadline(), kKeepInTarget, buffer.Memory(), c).Count;
        stream.WriteBuffer(buffer.Memory(), n);
      }
      if (!untilClose) remaining -= n;
    }
    // A count that a connection closed before the read began cannot fill is a failure too, not a
    // short read passed off as whole.
    if (!untilClose && remaining > 0) throw EIdConnClosedGracefully();
  });
  if (stream.Size() > stream.Position()) stream.SetSize(stream.Position());
}

}  // namespace varnel
