#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/connection/IdComponent.h"
#include "varnel/net/IdSocketHandle.h"
#include "varnel/runtime/Deadline.h"
#include "varnel/runtime/MemoryStream.h"
#include "varnel/runtime/StringList.h"

namespace varnel {

class TIdConnectionIntercept;
class TStream;

// A growable in-memory byte buffer: the memory stream with nothing added.
class TIdBuffer : public TMemoryStream {
 public:
  using TMemoryStream::TMemoryStream;
};

// Allowed reply codes; an empty list allows every code.
using TIdReplyCodes = std::vector<int16_t>;
// Raises an exception of some class with the given message (see RaiseReplyErrorAs).
using TIdExceptionClass = void (*)(const std::string& message);

// A TCP connection that reads lines and numbered replies and sends text, over one socket and a
// store of received but not yet consumed bytes (PendingInput).
//
// It neither connects nor listens: TIdTCPClient and TIdSimpleServer open its socket. Every read
// waits without limit unless given a timeout. A close by the peer is noticed as a receive or send
// of 0 bytes; the socket is then closed here ("Disconnecting from %s.", "Not connected.",
// OnDisconnected, once) and reads that need more bytes raise EIdConnClosedGracefully.
//
// An exception leaves the object consistent: received bytes stay in PendingInput, reply lines
// read so far stay in ReplyLines, and work spans opened by the failing operation are closed.
//
// The closed-connection states. The peer's close (a receive of 0 bytes) or a local close drops
// the socket at once, so a recorded close with the socket still held lasts only inside one call;
// what remains to tell apart is whether bytes are still buffered:
//
//   operation            | open                   | closed, bytes pending  | closed, none pending
//   ---------------------+------------------------+------------------------+---------------------
//   ReadLine, ReadReply, | buffered bytes first,  | buffered bytes; one    | raise
//   ReadFixed            | then receives          | that needs more raises |
//   ReadToStream to the  | receives until the     | takes the buffered     | ends, reads none
//   close, ReadAllText   | peer closes            | bytes, ends            |
//   ReadToStream of a    | receives the count; a  | takes the buffered     | raise
//   count                | close before it raises | bytes up to the count; |
//                        |                        | short of it, raises    |
//   ReadCurrentText      | waits for input, gives | ""                     | ""
//                        | all that is buffered   |                        |
//   PollInput            | takes what arrives     | 0                      | raise (raiseIfClosed)
//                        | within 1 ms            |                        | or 0
//   TakeText             | buffered bytes only, in every state: EIdNotEnoughDataInBuffer when fewer
//   writes               | send                   | raise                  | raise
//
// A reset by the peer (or an abort by the system) closes the connection as the peer's close does:
// the socket is dropped at once, so nothing more is sent on it. A receive that meets it raises
// EIdSocketError for it (the data may be cut short), leaving buffered bytes buffered; a send that
// meets it raises nothing, its bytes lost as after an orderly close, and the next read or write
// finds the connection closed.
//
// "raise" is EIdConnClosedGracefully. A count announced in 4 bytes first is read as ReadFixed
// reads. A write of no bytes (WriteText of "", WriteFromStream of an empty stream) does nothing
// in every state. A ReadLine that meets the peer's close part-way gives "" with LineTimedOut set,
// its partial line staying buffered. A connection never opened, or cleared by
// ClearConnectionState, is "closed, none pending". IsConnected is true only when open.
//
// Opened by OpenOnIntercept, a connection holds no socket: its intercept carries every byte, and
// the states above hold as they do over a socket, without a system call (for a peer in memory, or
// a transport of the caller's own).
class TIdTCPConnection : public TIdComponent {
 public:
  explicit TIdTCPConnection(TComponent* AOwner = nullptr);
  ~TIdTCPConnection() override;

  // Published settings.
  bool ASCIIFilter() const noexcept { return ASCIIFilter_; }
  void SetASCIIFilter(bool value) noexcept { ASCIIFilter_ = value; }
  TIdConnectionIntercept* Intercept() const noexcept { return Intercept_; }
  // Stores the intercept (not owned) and watches for its destruction; none also switches
  // InterceptEnabled off.
  void SetIntercept(TIdConnectionIntercept* intercept);
  bool InterceptEnabled() const noexcept { return InterceptEnabled_; }
  // Raises EIdInterceptPropIsNil for true without an Intercept (except while loading).
  void SetInterceptEnabled(bool value);
  const TNotifyEvent& OnDisconnected() const noexcept { return OnDisconnected_; }
  void SetOnDisconnected(TNotifyEvent handler) { OnDisconnected_ = std::move(handler); }
  // The most bytes one receive asks for.
  int32_t RecvBufferSize() const noexcept { return RecvBufferSize_; }
  void SetRecvBufferSize(int32_t size);
  // The chunk size of WriteFromStream.
  int32_t SendBufferSize() const noexcept { return SendBufferSize_; }
  void SetSendBufferSize(int32_t size) noexcept { SendBufferSize_ = size; }

  // Bounds against a broken or hostile peer. A line longer than MaxLineLength bytes (0: no
  // limit) makes ReadLine raise EIdLineTooLong instead of buffering without end.
  int32_t MaxLineLength() const noexcept { return MaxLineLength_; }
  void SetMaxLineLength(int32_t length) noexcept { MaxLineLength_ = length; }
  // A multi-line reply of more than MaxReplyLines lines (0: no limit; 100,000 by default) makes
  // ReadReply raise EIdReplyTooLong, so that a server cannot grow ReplyLines without end.
  int32_t MaxReplyLines() const noexcept { return MaxReplyLines_; }
  void SetMaxReplyLines(int32_t lines) noexcept { MaxReplyLines_ = lines; }
  // A reply of more than MaxReplyBytes bytes in all, line ends and the blank lines skipped before
  // its lines included (0: no limit; 1 MiB by default), makes ReadReply raise EIdReplyTooLarge, so
  // that the line cap times the line-count cap is not what one reply may cost.
  int32_t MaxReplyBytes() const noexcept { return MaxReplyBytes_; }
  void SetMaxReplyBytes(int32_t bytes) noexcept { MaxReplyBytes_ = bytes; }
  // The bound on one whole reply, in ms (kNoTimeout: no limit, the default): every line of it and
  // every blank line skipped, counted from the moment ReadReply starts to wait. When it runs out
  // ReadNonBlankLine and so ReadReply raise EIdReadTimeout.
  int32_t ReplyTimeout() const noexcept { return ReplyTimeout_; }
  void SetReplyTimeout(int32_t timeout) noexcept { ReplyTimeout_ = timeout; }
  // The bound on silence while reading without a time limit of the call's own (ReadToStream,
  // ReadFixed, ReadAllText, ReadCurrentText), in ms (kNoTimeout: no limit, the default): a receive
  // that gets no byte for that long raises EIdReadTimeout. It costs no system call per receive.
  int32_t ReadTimeout() const noexcept { return ReadTimeout_; }
  void SetReadTimeout(int32_t timeout) noexcept { ReadTimeout_ = timeout; }
  // How long, in microseconds, a receive without a time limit of the call's own looks for bytes,
  // yielding the processor, before it sleeps in the system, when the receive before it took all
  // there was (0: never, the default). A peer that sends a little at a time keeps a fast reader
  // waiting often, and on a virtual machine whose idle processors halt, each wake-up from such a
  // sleep costs more than the bytes it brings; looking costs a check per try, only after a short
  // receive. It adds at most that long to the silence that ReadTimeout bounds.
  int32_t ReceiveLinger() const noexcept { return ReceiveLinger_; }
  void SetReceiveLinger(int32_t microseconds) noexcept { ReceiveLinger_ = microseconds; }

  // Read access.
  TIdSocketHandle& SocketHandle() noexcept { return SocketHandle_; }
  const TIdSocketHandle& SocketHandle() const noexcept { return SocketHandle_; }
  const TStringList& ReplyLines() const noexcept { return ReplyLines_; }
  int16_t ReplyCode() const noexcept { return ReplyCode_; }
  bool LineTimedOut() const noexcept { return LineTimedOut_; }
  int32_t PendingCount() const noexcept { return static_cast<int32_t>(PendingSize()); }
  // The last line of the last reply, or empty.
  std::string LastReplyLine() const;
  // The received bytes not yet consumed, to look at without taking them.
  std::string_view PendingView() const noexcept {
    return {PendingData(), static_cast<size_t>(PendingSize())};
  }

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  // The intercept when traffic goes through it, else null.
  TIdConnectionIntercept* ActiveIntercept() const noexcept;
  // For a caller that watches the connection while it waits for something else: reads, without
  // waiting, the first line of the next reply when it has come whole, and keeps it for the next
  // ReadReply, which begins with it. Gives the line (trimmed), or "" while it has not come whole;
  // a partial line stays buffered and its bytes are not searched again. Blank lines before it are
  // dropped as ReadReply drops them and count against its MaxReplyBytes, as does everything that
  // arrives after the line kept; MaxLineLength holds as in ReadReply. A close with no reply
  // begun raises EIdConnClosedGracefully.
  std::string ReadReplyStart();

 public:
  // Names for the Boolean arguments of the operations below, so that a call says what it asks
  // for: CheckPeerClosed(kRaiseIfClosed, kIgnoreBuffer) rather than CheckPeerClosed(true, true).
  static constexpr bool kRaiseIfClosed = true, kQuietIfClosed = false;  // raiseIfClosed
  static constexpr bool kIgnoreBuffer = true, kHeedBuffer = false;      // ignoreBuffer
  static constexpr bool kAppendToInput = true, kKeepInTarget = false;   // appendToInput
  static constexpr bool kFromStart = true, kFromPosition = false;       // fromStart
  static constexpr bool kSendLength = true, kNoLength = false;          // sendLength
  static constexpr bool kNetworkOrder = true,
                        kHostOrder = false;                      // toNetworkOrder, fromNetworkOrder
  static constexpr bool kUntilClose = true, kByteCount = false;  // untilClose

  // Fires OnDisconnected when set.
  virtual void NotifyDisconnected();
  // Forgets the socket without any system call, empties PendingInput and clears the closed flag;
  // run before a new socket is made.
  virtual void ClearConnectionState();
  // Everything received until the peer closes the connection.
  virtual std::string ReadAllText();
  // Acts on a recorded close: drops a socket still open, then, when raiseIfClosed, raises
  // EIdConnClosedGracefully unless buffered bytes remain and ignoreBuffer is false.
  virtual void CheckPeerClosed(bool raiseIfClosed, bool ignoreBuffer);
  // Takes whatever arrives within 1 ms into PendingInput; gives the byte count.
  virtual int32_t PollInput(bool raiseIfClosed);
  // Gives the code, or raises EIdProtocolReplyError when it is not among `allowed`.
  virtual int16_t CheckReplyCode(int16_t code, const TIdReplyCodes& allowed);
  virtual bool IsConnected();
  // The orderly close; sends nothing.
  virtual void CloseConnection();
  // Closes the socket at once; status events and OnDisconnected fire only when it was open.
  virtual void DropSocket();
  // Removes the first count bytes of PendingInput and gives them; raises
  // EIdNotEnoughDataInBuffer, leaving the buffer as it was, when fewer are buffered.
  virtual std::string TakeText(int32_t count);
  // Reads one reply (one line, or a multi-line "ddd-" ... "ddd " block) into ReplyLines, stores
  // its code and checks it against `allowed`; ReplyTimeout bounds it (see ReadReplyWithin).
  virtual int16_t ReadReply(const TIdReplyCodes& allowed = {});
  [[noreturn]] virtual void RaiseReplyError();
  [[noreturn]] virtual void RaiseReplyErrorAs(TIdExceptionClass exceptionClass);
  // One guarded receive of at most the target's size (RecvBufferSize without a target), waiting
  // up to `timeout` ms as TDeadline::After reads it (kNoTimeout: no limit, then ReadTimeout bounds
  // the silence; 0: no wait); gives the byte count, 0 when the time ran out or the peer closed.
  virtual int32_t ReceiveChunk(bool raiseIfClosed, int32_t timeout, bool appendToInput,
                               TIdBuffer* target);
  // One line ended by `terminator` (empty: LF, and a CR before it is dropped). When `timeout`
  // runs out (it bounds the whole line, not each receive) it gives "" with LineTimedOut set,
  // leaving a partial line buffered.
  virtual std::string ReadLine(const std::string& terminator = {}, int32_t timeout = kNoTimeout);
  // Drops the first count bytes of PendingInput, reporting them as read work.
  virtual void ConsumeInput(int32_t count);
  // Sends the command as one line (unless it is the one-byte NUL marker, which only reads a
  // reply), then ReadReply. The command goes out unchanged: callers build and check it.
  virtual int16_t ExecuteCommand(const std::string& command, const TIdReplyCodes& allowed);
  virtual void WriteText(std::string_view text);
  // The text and its CR LF go out in one send, so a command never waits on a delayed ACK.
  virtual void WriteLine(std::string_view text);
  // Sends the stream's bytes from its position (from 0 when fromStart) in SendBufferSize chunks,
  // after a 4-byte big-endian length when sendLength. Raises EIdNoDataToRead when the stream
  // gives out before its end.
  virtual void WriteFromStream(TStream& stream, bool fromStart, bool sendLength);
  // Sends a whole file and gives its size: by the system's file send when allowed and no
  // intercept is on, otherwise through WriteFromStream. A file that cannot be opened raises
  // EFOpenError and a failed send EIdSocketError, on both paths.
  virtual int32_t WriteFileContents(const std::string& fileName, bool allowSystemTransfer);

  // Opens the connection with no socket: from now on the intercept receives and sends in its
  // place, handed the connection's SocketHandle, which holds none, until the intercept gives the
  // peer's close (a receive or send of 0 bytes) or the connection is closed; PeerIP stays empty.
  // The intercept must be set, enabled and take over both receiving and sending, else
  // EIdTCPConnectionError; an open connection raises EIdAlreadyConnected. Should the intercept
  // stop carrying the bytes while the connection is open so, the next receive or send finds the
  // connection closed by its peer.
  void OpenOnIntercept();
  // The single-code form: -1 allows every code.
  int16_t ExecuteCommand(const std::string& command, int16_t code);
  // ReadReply with a bound of its own in place of ReplyTimeout: `timeout` ms (kNoTimeout: none)
  // for the whole reply, else EIdReadTimeout.
  int16_t ReadReplyWithin(const TIdReplyCodes& allowed, int32_t timeout);
  // Reads lines until one is not blank after trimming, and gives it trimmed; ReplyTimeout and
  // MaxReplyBytes bound the whole of it.
  std::string ReadNonBlankLine();
  // Waits for input (or the peer's close) and gives everything buffered; "" when not connected.
  std::string ReadCurrentText();
  // Sends the whole block, in as few sends as the socket takes.
  void SendBlock(const void* data, int64_t count);
  void WriteNetInt(uint32_t value, bool toNetworkOrder);

  // Appends received bytes to the stream at its position: exactly byteCount bytes (untilClose
  // false), a count the peer announces in 4 big-endian bytes first (byteCount -1, untilClose
  // false), or everything until the peer closes (untilClose true; a byteCount given then only
  // sizes the stream in advance). On a normal end the stream's size is cut to its position. The
  // stream must outlive the call and not be used by anyone else during it.
  void ReadToStream(TStream& stream, int32_t byteCount = -1, bool untilClose = true);
  // Fills destination with exactly count received bytes.
  void ReadFixed(void* destination, int32_t count);
  uint32_t ReadNetInt(bool fromNetworkOrder);
  // Sets the stream's size and puts its position back where it was if that moved it.
  static void ResizeKeepingPosition(TStream& stream, int64_t newSize);

 private:
  // What one receive came to: bytes, the peer's close, or the end of its wait with neither.
  enum class TReceived { Data, Closed, TimedOut };
  struct TReceipt {
    TReceived Outcome;
    int32_t Count;
  };
  // ReceiveChunk's work on plain memory, so that a memory stream can be filled in place. A wait
  // with a deadline that passes first gives TimedOut, for the caller to act on; a wait without
  // one is bounded by ReadTimeout alone, and raises EIdReadTimeout when that runs out.
  TReceipt ReceiveInto(bool raiseIfClosed, const TDeadline& deadline, bool appendToInput,
                       char* target, int32_t size);
  // ReceiveInto for PendingInput.
  TReceipt ReceiveIntoPending(bool raiseIfClosed, const TDeadline& deadline);
  // ReceiveScratch's memory, RecvBufferSize bytes of it.
  char* Scratch();
  // Acts on a receive or send that failed with the socket error number given. A reset or abort
  // drops the socket, then raises EIdSocketError for it after a receive and returns after a send.
  // Any other number but kWSAESHUTDOWN raises EIdSocketError for it. A socket that was shut down
  // already (by this side, or under a send by the peer's reset) ends the connection instead: the
  // socket is dropped, then EIdSocketError (shut down) is raised; after a receive only when no
  // received bytes remain to be read, and then the receive gives 0.
  enum class TDirection { Receiving, Sending };
  void EndOnShutdown(int32_t errorNumber, TDirection direction);
  // ReadLine with a deadline; when `replyBudget` is given, the line and its end must fit in the
  // bytes it holds (else EIdReplyTooLarge), and they are taken from it. `ended` tells how the
  // reading ended: Data with a whole line, else what the receive that ended it met.
  // `lineEnd` Default: the terminator is LF, and a CR before it is dropped too.
  enum class TLineEnd { Given, Default };
  std::string ReadLineBefore(std::string_view terminator, TLineEnd lineEnd,
                             const TDeadline& deadline, int64_t* replyBudget, TReceived& ended);
  // The bytes one reply may take: MaxReplyBytes, or no limit.
  int64_t ReplyByteBudget() const noexcept;
  // ReadReply's reading: the lines of one reply into ReplyLines, all within the deadline.
  void ReadReplyLines(const TDeadline& deadline);
  // ReadNonBlankLine within one reply's deadline and byte budget.
  std::string ReadReplyLine(const TDeadline& deadline, int64_t& replyBudget);
  // The next line that is not blank, trimmed, or "" when the reading ended without one; `ended`
  // tells how, as ReadLineBefore's.
  std::string NextReplyLine(const TDeadline& deadline, int64_t& replyBudget, TReceived& ended);
  // The start of the next reply as ReadReplyStart has read it: the byte budget left once the
  // blank lines before the first line (and that line, once kept) are taken from it.
  struct TReplyStart {
    bool Begun = false;
    bool Held = false;
    std::string Line;
    int64_t Budget = 0;
  };

  // PendingInput holds the received bytes from PendingStart_ on: lines are taken off the front by
  // moving the start, so that many short lines in one receive cost no copy of what follows them.
  const char* PendingData() const noexcept { return PendingInput_.Memory() + PendingStart_; }
  int64_t PendingSize() const noexcept { return PendingInput_.Size() - PendingStart_; }
  void DropPending(int64_t count) noexcept;
  // The last line of the last reply, or empty, as a view of the list's own line.
  std::string_view LastReplyView() const {
    const int32_t count = ReplyLines_.Count();
    return count == 0 ? std::string_view() : std::string_view(ReplyLines_[count - 1]);
  }
  // Looks for bytes to receive for up to ReceiveLinger, yielding the processor in between.
  void LingerForBytes();
  // Whether the connection is open: it holds a socket, or it was opened on its intercept alone.
  bool IsOpen() const noexcept { return SocketHandle_.HandleAllocated() || OnInterceptAlone_; }
  // Removes the bytes taken off the front, so that the buffer holds only what is pending.
  void DiscardTaken() noexcept;
  // Adds received bytes at the end of PendingInput.
  void AppendPending(const char* data, int64_t count);

  bool ASCIIFilter_ = false;
  bool ConnectionClosed_ = false;
  // Open by OpenOnIntercept, with no socket.
  bool OnInterceptAlone_ = false;
  TIdConnectionIntercept* Intercept_ = nullptr;
  bool InterceptEnabled_ = false;
  TNotifyEvent OnDisconnected_;
  bool LineTimedOut_ = false;
  int16_t ReplyCode_ = 0;
  int32_t SendBufferSize_ = 32768;
  int32_t MaxLineLength_ = 65536;
  int32_t MaxReplyLines_ = 100000;
  int32_t MaxReplyBytes_ = 1 << 20;
  int32_t ReplyTimeout_ = kNoTimeout;
  int32_t ReadTimeout_ = kNoTimeout;
  int32_t RecvBufferSize_ = 32768;
  int32_t ReceiveLinger_ = 0;
  // Whether the last receive got fewer bytes than it asked for: the socket then held no more.
  bool LastReceiveShort_ = false;
  int64_t PendingStart_ = 0;
  // How many of the pending bytes a search for LF has looked at, finding none; any consumption of
  // pending bytes starts the search afresh.
  int64_t SearchedForLF_ = 0;
  TReplyStart ReplyStart_;
  // Owned parts, declared in the order they are built; destroyed in reverse: PendingInput,
  // ReceiveScratch, ReplyLines, SocketHandle. ReceiveScratch gets its memory at its first use, as
  // a connection that only sends or reads to a stream never needs it.
  TIdSocketHandle SocketHandle_;
  TStringList ReplyLines_;
  TIdBuffer ReceiveScratch_;
  TIdBuffer PendingInput_;
};

}  // namespace varnel
