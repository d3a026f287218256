#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "varnel/net/IdTCPClient.h"

namespace varnel {

class TIdSimpleServer;
class TIdTLSContext;
class TIdTLSIntercept;
class TStream;
class TStringList;

enum class TIdFTPTransferType : int32_t { ftBinary = 0, ftASCII = 1 };

// Whether the client speaks FTP over TLS (explicit TLS: "AUTH TLS" on the plain connection).
enum class TIdFTPTLSMode : int32_t { Off = 0, Required = 1 };

// The FTP client. It logs in on the control connection (its TIdTCPConnection base) and runs each
// data transfer over a second connection that it owns for the length of the transfer
// (DataConnection): a TIdSimpleServer that the server connects to in active mode (the default),
// a TIdTCPClient that connects to the server in passive mode.
//
// Commands are written as they are built here; an argument from outside (user name, password,
// directory, file name, listing specification) that holds CR, LF or NUL would put a second
// command on the wire, so it is refused with EIdIllegalCommandArgument before anything is sent.
class TIdFTP : public TIdTCPClient {
 public:
  explicit TIdFTP(TComponent* AOwner = nullptr);
  ~TIdFTP() override;

  // Published settings.
  bool Passive() const noexcept { return Passive_; }
  void SetPassive(bool value) noexcept { Passive_ = value; }
  const std::string& Password() const noexcept { return Password_; }
  void SetPassword(std::string value) { Password_ = std::move(value); }
  TIdFTPTransferType TransferType() const noexcept { return TransferType_; }
  // Ignored while a transfer runs; otherwise stores the value and, when connected, announces it
  // (the value is stored even when the server refuses it).
  void SetTransferType(TIdFTPTransferType value);
  const std::string& User() const noexcept { return User_; }
  void SetUser(std::string value) { User_ = std::move(value); }
  // Off (the default): plain FTP. Required: ConnectAndLogin asks for TLS right after the greeting
  // ("AUTH TLS", 234) and makes the handshake before anything else is sent, the server's
  // certificate checked against the trusted certificates and Host; after the login it asks for
  // protected data connections ("PBSZ 0" and "PROT P", 200 each), and every data connection makes
  // its own handshake, offering the control connection's newest session for resumption, once the
  // data command's preliminary reply is read. Whatever fails on the way fails the step, never
  // goes on in the clear, and sends no user name or password.
  TIdFTPTLSMode TLSMode() const noexcept { return TLSMode_; }
  void SetTLSMode(TIdFTPTLSMode mode) noexcept { TLSMode_ = mode; }
  // A PEM file of the certificates trusted for TLS, in place of the system's store (empty: the
  // system's store).
  const std::string& CAFile() const noexcept { return CAFile_; }
  void SetCAFile(std::string file) { CAFile_ = std::move(file); }
  // The control connection's TLS once ConnectAndLogin has made it, else null.
  const TIdTLSIntercept* ControlTLS() const noexcept { return ControlTLS_.get(); }
  // The TLS of the last data connection: whether the server resumed the control connection's
  // session, and the protocol agreed; false and "" when it had none.
  bool DataSessionReused() const noexcept { return DataSessionReused_; }
  const std::string& DataProtocol() const noexcept { return DataProtocol_; }

  // The text of the last SYST reply from its fourth character, or "Unknown".
  const std::string& SystemDescription() const noexcept { return SystemDescription_; }
  // The connection of the running transfer, or null.
  TIdTCPConnection* DataConnection() const noexcept { return DataConnection_.load(); }
  // Bound, in ms, on the waits that only the server can end: the wait for the data connection
  // (accepting it in active mode, connecting to it in passive mode) and the wait for the reply
  // that must follow a 426. kNoTimeout: no bound. 60 s by default.
  int32_t TransferTimeout() const noexcept { return TransferTimeout_; }
  void SetTransferTimeout(int32_t timeout) noexcept { TransferTimeout_ = timeout; }
  // Bound, in ms, on each silent stretch of a transfer's data connection: no byte for that long
  // fails the transfer with EIdReadTimeout. kNoTimeout (the default): no bound.
  int32_t DataTimeout() const noexcept { return DataTimeout_; }
  void SetDataTimeout(int32_t timeout) noexcept { DataTimeout_ = timeout; }
  // How long, in ms, an active-mode data connection from another address than the server's is
  // held unread for the server's own to come instead (TIdSimpleServer::ForeignPeerGrace): some
  // servers connect from whichever of their addresses the system picks rather than the one this
  // client reached. When the server's own has not come by then, the one held is taken if it is
  // the only one from elsewhere; two or more fail the transfer with EIdDataConnectionAmbiguous. A
  // completion reply (2xx) during the wait ends it at once: the one held is taken, and with none
  // the transfer fails with EIdNoDataConnection (its reply read). TIdSimpleServer::
  // kRefuseForeignPeers: only the server's own address is taken (the strict rule). 2 s by default.
  int32_t ForeignDataGrace() const noexcept { return ForeignDataGrace_; }
  void SetForeignDataGrace(int32_t grace) noexcept { ForeignDataGrace_ = grace; }
  // The most bytes one receive on a data connection asks for (its RecvBufferSize). Larger than
  // the control connection's: a file of many MiB comes in fewer system calls, each of which also
  // acknowledges what it took. 256 KiB by default; at least 1.
  int32_t DataRecvBufferSize() const noexcept { return DataRecvBufferSize_; }
  void SetDataRecvBufferSize(int32_t size) noexcept { DataRecvBufferSize_ = std::max(size, 1); }
  // The data connections' ReceiveLinger, in microseconds: a server's bytes come in bursts that a
  // fast reader empties, and the wait for the next burst is best spent awake. 50 by default.
  int32_t DataReceiveLinger() const noexcept { return DataReceiveLinger_; }
  void SetDataReceiveLinger(int32_t microseconds) noexcept { DataReceiveLinger_ = microseconds; }
  // Whether the last transfer was ended by the caller's AbortTransfer (see there); false while no
  // abort has taken effect.
  bool TransferAbortedByCaller() const noexcept { return TransferAbortedByCaller_; }
  // The size "(N bytes)" that the preliminary reply of the running (or last) transfer announced, as
  // soon as that reply has been read (a progress handler's OnWorkBegin for the data sees it); -1
  // when it announced none. Only the server's word: the bytes may differ.
  int64_t AnnouncedTransferSize() const noexcept { return AnnouncedSize_; }

  // Names for the Boolean arguments of ConnectAndLogin and ListDirectory.
  static constexpr bool kAutoLogin = true, kGreetingOnly = false;  // autoLogin
  static constexpr bool kDetailed = true, kNamesOnly = false;      // detailed

  // Connects, reads the 220 greeting and, with autoLogin, logs in ("user", "pass" after 331),
  // announces the transfer type and asks "syst". With TLSMode Required, TLS is made after the
  // greeting and the data connections protected after the login (see TLSMode). Any failure closes
  // the connection and passes on.
  void ConnectAndLogin(bool autoLogin);
  // "type I" or "type A"; 200 expected.
  void AnnounceTransferType();
  // "CWD " and the directory unchanged; 250 expected.
  void ChangeDirectory(const std::string& directory);
  // Writes "Quit" and closes, reading no reply; nothing when not connected.
  void LogOut();

  // "retr " and the name: the file's bytes are written into destination from its position. In
  // binary mode, when the preliminary reply announces the size "(N bytes)" and another count
  // arrives, raises EIdTransferIncomplete once the completion reply is read (unless the caller cut
  // the transfer short with AbortTransfer, which ends it as described there); the destination
  // keeps the bytes received.
  void Retrieve(const std::string& name, TStream& destination);
  // "list" (detailed) or "nlst" followed by the listing argument, the whole line trimmed: lines
  // gets the listing's lines. The list is left untouched when the transfer fails; after the
  // caller's abort it gets the lines received.
  void ListDirectory(TStringList& lines, const std::string& specification, bool detailed);
  // Runs one data command in the mode Passive selects and reads the completion reply (225, 226,
  // 250; 426 must be followed by 226). A 426 means the server cut the transfer short, which fails
  // the transfer with EIdProtocolReplyError (426) once the 226 has been read. A transfer that the
  // caller cut short with AbortTransfer ends as described there. The destination keeps every byte
  // received; it must stay alive until the transfer returns.
  void TransferData(const std::string& command, TStream& destination);
  // "PORT h1,h2,h3,h4,p1,p2" for the handle's IPv4 address and port, "EPRT |2|address|port|" for
  // an IPv6 one; 200 expected.
  void AnnouncePort(TIdSocketHandle& handle);
  // "PASV"; 227 expected. Gives the host and port that the reply's six fields name.
  void RequestPassive(std::string& host, int32_t& port);
  // "EPSV"; 229 expected. Gives the port that the reply names as "(|||port|)" (the delimiter any
  // printable character but a digit); raises EIdInvalidExtendedPassiveReply for a reply that names
  // none, EIdInvalidPassivePort for a port outside 1 to 65535. The data connection goes to the
  // control connection's peer. Passive transfers use it on an IPv6 control connection, PASV on an
  // IPv4 one.
  int32_t RequestExtendedPassive();
  // Hands the client's progress handlers to DataConnection.
  void CopyWorkEvents();

  // Cuts the running transfer short. Any thread may call it, the transfer's own (a progress
  // handler) included.
  //
  // While a transfer runs (from the start of TransferData to its return) the call records the
  // abort and shuts the data connection down, when there is one, which ends the wait for it or the
  // read under way at once; the transfer's thread does the rest. The record is made under the lock
  // that guards DataConnection and is cleared only when the next transfer starts, and the transfer
  // looks at it at every step: once its data channel exists, once it listens (active), after the
  // PORT or PASV reply, after the data command, once the data connection is made and once the data
  // has been read. So an abort is never lost, wherever it lands, and the caller sees the same in
  // every case: the transfer returns normally, TransferAbortedByCaller() is true, the destination
  // keeps the bytes received (none when the abort came before the data connection), DataConnection
  // is null, and the control connection is in step. On the wire:
  //   - aborted before the data command went out: nothing more is sent (the PORT or PASV exchange
  //     made is harmless);
  //   - aborted after it: "ABOR" is written, then the data command's final reply is read, whatever
  //     its code (preliminary 1xx replies before it are passed over), then the ABOR's own, which
  //     must be 225 or 226 (otherwise EIdProtocolReplyError), each within TransferTimeout.
  // Whatever failed in the transfer once the abort was recorded counts as the abort's doing (a shut
  // down data connection fails reads; a listener shut down refuses the server's connection, which
  // the server reports with a 4xx): the transfer still ends as aborted. Only a failure while the
  // abort itself is dealt with (writing ABOR, reading its replies) passes on. When the data
  // command's final reply came before (a failure reply read), no ABOR is written. An abort that
  // comes once the data has been read whole, while the completion reply is read, changes nothing:
  // the transfer is over.
  //
  // With no transfer running it writes "ABOR" at once on the calling thread when connected, so the
  // caller must not use the client from another thread meanwhile.
  virtual void AbortTransfer();
  // Closes the data connection's socket at once, when there is one; from another thread than the
  // transfer's, and for a listener, shuts it down instead (the transfer's thread closes it).
  virtual void CloseDataConnection();
  // Ends every wait on the server at once, from any thread, and sends nothing: shuts the control
  // connection down (a connect under way fails, a read ends as at the server's close) and, while
  // a transfer runs, records an abort as AbortTransfer does and shuts the data connection down.
  // What the waits then raise passes on to the caller; a transfer that returns normally may hold
  // only part of the data. A socket made after the call (a connect to the next address) is not
  // reached: call it again.
  void Interrupt() noexcept;

 private:
  // TransferData's work between marking the transfer running and marking it over.
  void RunTransfer(const std::string& command, TStream& destination);
  void TransferActive(const std::string& command, TStream& destination);
  void TransferPassive(const std::string& command, TStream& destination);
  // Writes the data command; from then on an abort must be told to the server.
  void SendDataCommand(const std::string& command);
  // Raises TAborted (IdFTP.cpp) when the caller's abort is recorded: one step of the transfer.
  void CheckAbort();
  bool AbortRecorded();
  // The end of a transfer that the caller aborted: see AbortTransfer.
  void FinishAbortedTransfer();
  // Reads the completion reply that ended the wait for the data connection, when one did.
  void ReadCompletionSeenWhileAccepting();
  // Shuts the data connection down (and makes a listener give up); under DataChannelLock_.
  static void InterruptDataConnection(TIdTCPConnection& data) noexcept;
  void ReadCompletionReply();
  // After the passive data connection could not be made: reads the data command's reply and
  // raises it when it is a failure (else the connect's failure passes on).
  void ReadReplyAfterFailedConnect();
  // Takes note of the size that the preliminary reply just read announces, if any.
  void NotePreliminaryReply();
  // Ends the wait for an active-mode data connection early when the server has closed the control
  // connection or sent a failure reply meanwhile, and tells the listener when the server has sent
  // a completion reply (which stays begun for the next reply read, as any other reply does). What
  // is buffered meanwhile obeys the reply caps, and no byte is searched twice.
  void WatchControlWhileAccepting(TIdSimpleServer& listener);
  static void CheckArgument(std::string_view argument);
  // "AUTH TLS", then the handshake on the control connection.
  void StartControlTLS();
  // The handshake on a data connection, when the control connection has TLS; the intercept it
  // gives must be destroyed before the connection.
  std::unique_ptr<TIdTLSIntercept> StartDataTLS(TIdTCPConnection& data);

  std::string User_;
  bool Passive_ = false;
  std::string Password_;
  std::string SystemDescription_;
  TIdFTPTransferType TransferType_ = TIdFTPTransferType::ftBinary;
  std::atomic<TIdTCPConnection*> DataConnection_{nullptr};
  int32_t TransferTimeout_ = 60000;
  int32_t DataTimeout_ = kNoTimeout;
  int32_t ForeignDataGrace_ = 2000;
  int32_t DataRecvBufferSize_ = 256 * 1024;
  int32_t DataReceiveLinger_ = 50;
  std::atomic<bool> TransferAbortedByCaller_{false};
  // The size "(N bytes)" that the running transfer's preliminary reply announced; -1: none.
  int64_t AnnouncedSize_ = -1;
  // How far the running transfer's data command has got; the transfer's thread alone uses it.
  enum class TCommandState { NotSent, Sent, Answered };
  TCommandState CommandState_ = TCommandState::NotSent;
  // Held while another thread reaches into DataConnection, and while the transfer destroys it, so
  // that no thread reaches a destroyed object; it guards Transfer_ too. Recursive: a progress
  // handler may abort while the transfer's own thread holds it.
  std::recursive_mutex DataChannelLock_;
  // The running transfer as another thread's AbortTransfer sees it, under DataChannelLock_: the
  // one abort state. Set running at TransferData's start (which clears the abort) and not running
  // at its very end, once every line it writes has been written.
  struct TTransferState {
    bool Running = false;
    std::thread::id Thread;
    bool AbortRequested = false;
  };
  TTransferState Transfer_;
  // What WatchControlWhileAccepting has learned in one wait for the data connection; the wait
  // starts it afresh.
  struct TControlWatch {
    // The server's next reply is a completion reply (2xx), which the listener was told of.
    bool sawCompletion = false;
  };
  TControlWatch Watch_;
  TIdFTPTLSMode TLSMode_ = TIdFTPTLSMode::Off;
  std::string CAFile_;
  bool DataSessionReused_ = false;
  std::string DataProtocol_;
  // The TLS of the control connection and what it trusts, made by ConnectAndLogin; the intercept
  // goes first, as it uses the context.
  std::unique_ptr<TIdTLSContext> TLSContext_;
  std::unique_ptr<TIdTLSIntercept> ControlTLS_;
};

}  // namespace varnel
