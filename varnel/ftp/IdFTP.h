#pragma once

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
class TStream;
class TStringList;

enum class TIdFTPTransferType : int32_t { ftBinary = 0, ftASCII = 1 };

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

  // Names for the Boolean arguments of ConnectAndLogin and ListDirectory.
  static constexpr bool kAutoLogin = true, kGreetingOnly = false;  // autoLogin
  static constexpr bool kDetailed = true, kNamesOnly = false;      // detailed

  // Connects, reads the 220 greeting and, with autoLogin, logs in ("user", "pass" after 331),
  // announces the transfer type and asks "syst". Any failure closes the connection and passes on.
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
  // the transfer short with AbortTransfer); the destination keeps the bytes received.
  void Retrieve(const std::string& name, TStream& destination);
  // "list" (detailed) or "nlst" followed by the listing argument, the whole line trimmed: lines
  // gets the listing's lines. The list is left untouched when the transfer fails.
  void ListDirectory(TStringList& lines, const std::string& specification, bool detailed);
  // Runs one data command in the mode Passive selects and reads the completion reply (225, 226,
  // 250; 426 must be followed by 226). A 426 means the server cut the transfer short: unless this
  // client cut it short itself with AbortTransfer, that fails the transfer with
  // EIdProtocolReplyError (426) once the 226 has been read. The destination keeps every byte
  // received; it must stay alive until the transfer returns.
  void TransferData(const std::string& command, TStream& destination);
  // "PORT h1,h2,h3,h4,p1,p2" for the handle's address and port; 200 expected.
  void AnnouncePort(TIdSocketHandle& handle);
  // "PASV"; 227 expected. Gives the host and port that the reply's six fields name.
  void RequestPassive(std::string& host, int32_t& port);
  // Hands the client's progress handlers to DataConnection.
  void CopyWorkEvents();

  // Writes "ABOR" when connected and closes the running transfer's data connection.
  //
  // Any thread may call it while a transfer runs. From the transfer's own thread (a progress
  // handler) it acts at once. From another thread it only shuts the data connection down, which
  // ends the read under way as if the server had closed it (or makes the wait for the data
  // connection give up), and leaves the rest to the transfer's thread: that thread writes "ABOR"
  // once the data phase is over, then reads the completion reply as usual. With no transfer
  // running it acts at once on the calling thread, so the caller must not use the client from
  // another thread meanwhile.
  virtual void AbortTransfer();
  // Closes the data connection's socket at once, when there is one; from another thread than the
  // transfer's, shuts it down instead (the transfer's thread closes it).
  virtual void CloseDataConnection();

 private:
  void TransferActive(const std::string& command, TStream& destination);
  void TransferPassive(const std::string& command, TStream& destination);
  void ReadCompletionReply();
  // Takes note of the size that the preliminary reply just read announces, if any.
  void NotePreliminaryReply();
  // Ends the wait for an active-mode data connection early when the server has closed the control
  // connection or sent a failure reply meanwhile; any other reply stays buffered. What is buffered
  // meanwhile obeys the reply caps, and no byte is searched twice.
  void WatchControlWhileAccepting();
  // Whether the calling thread runs the transfer, or no transfer runs.
  bool OnTransferThread() const noexcept;
  // Writes the "ABOR" that another thread asked for, when it did.
  void WriteDeferredAbort();
  static void CheckArgument(std::string_view argument);

  std::string User_;
  bool Passive_ = false;
  std::string Password_;
  std::string SystemDescription_;
  TIdFTPTransferType TransferType_ = TIdFTPTransferType::ftBinary;
  std::atomic<TIdTCPConnection*> DataConnection_{nullptr};
  int32_t TransferTimeout_ = 60000;
  int32_t DataTimeout_ = kNoTimeout;
  std::atomic<bool> TransferAbortedByCaller_{false};
  // The size "(N bytes)" that the running transfer's preliminary reply announced; -1: none.
  int64_t AnnouncedSize_ = -1;
  // An abort from another thread: the transfer's thread writes the "ABOR" line.
  std::atomic<bool> AbortDeferred_{false};
  std::atomic<std::thread::id> TransferThread_{};
  // Held while another thread reaches into DataConnection, and while the transfer destroys it, so
  // that no thread reaches a destroyed object. Recursive: a progress handler may abort while the
  // transfer's own thread closes the channel.
  std::recursive_mutex DataChannelLock_;
  // What WatchControlWhileAccepting has learned of the buffered control bytes in one wait for the
  // data connection; the wait starts it afresh.
  struct TControlWatch {
    // The bytes of the first line looked at so far, and whether one of them is not blank.
    int64_t searched = 0;
    bool lineNonBlank = false;
    // The bytes of the blank lines dropped, which count against the reply byte cap.
    int64_t skipped = 0;
    // The first reply line is whole: from then on only the caps are watched.
    bool sawLine = false;
  };
  TControlWatch Watch_;
};

}  // namespace varnel
