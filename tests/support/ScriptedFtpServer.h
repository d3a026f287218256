#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ScriptTls.h"
#include "varnel/net/SocketApi.h"

namespace varnel::test {

// How a step sends its bytes: in one send when `size` is 0, otherwise in pieces of `size` bytes
// with a pause of `pauseMicroseconds` after each but the last, so that the reader meets short
// reads. Written Pieces(1) or {1}.
struct Pieces {
  Pieces(std::size_t pieceSize = 0, int pause = 1000) : size(pieceSize), pauseMicroseconds(pause) {}
  std::size_t size;
  int pauseMicroseconds;
};

// What a data connection step does besides sending its bytes. Written DataOptions() with the
// setters chained, e.g. DataOptions().From("127.9.9.9").InPieces(1).Reset().
struct DataOptions {
  // Active mode only: the loopback address to connect from, to play a foreign host, of the family
  // of the address the client announced (an IPv6 one beside ::1 needs a network of the test's
  // own, see support/posix/PrivateNetwork.h). Empty: the server's own address, as a real server
  // does.
  std::string from;
  Pieces pieces;
  // End the connection with a reset (SO_LINGER 0) instead of an orderly close, once the client has
  // received every byte sent (or ScriptBounds::stepMs has passed).
  bool reset = false;
  // Leave the connection open until a DataClose step or the end of the script.
  bool keepOpen = false;
  // Make the TLS server's handshake on the connection before sending (UseTls first), and end it
  // with close_notify unless `closeNotify` is false (a transfer cut short by the network).
  bool tls = false;
  bool closeNotify = true;

  DataOptions& From(std::string address) {
    from = std::move(address);
    return *this;
  }
  DataOptions& InPieces(std::size_t size, int pauseMicroseconds = 1000) {
    pieces = Pieces(size, pauseMicroseconds);
    return *this;
  }
  DataOptions& Reset() {
    reset = true;
    return *this;
  }
  DataOptions& KeepOpen() {
    keepOpen = true;
    return *this;
  }
  DataOptions& Tls() {
    tls = true;
    return *this;
  }
  DataOptions& WithoutCloseNotify() {
    closeNotify = false;
    return *this;
  }
};

// How a cut (ScriptedFtpServer::CutAfter) ends a connection: an orderly close (the client reads
// the end of the stream) or a reset (SO_LINGER 0), of the control connection or of the data
// connections kept open.
enum class CutKind { ControlClose, ControlReset, DataClose, DataReset };

// The kind in words, for a test's trace: "control closed", "data reset", ...
inline const char* NameOf(CutKind kind) {
  switch (kind) {
    case CutKind::ControlClose:
      return "control closed";
    case CutKind::ControlReset:
      return "control reset";
    case CutKind::DataClose:
      return "data closed";
    case CutKind::DataReset:
      return "data reset";
  }
  return "?";
}

// The bounds of the server's waits, in milliseconds.
struct ScriptBounds {
  // For the client's control connection, and for the client's passive data connection.
  int acceptMs = 10000;
  // For one command line, one data connect, and one send to a client that does not read.
  int stepMs = 10000;
  // After the last step, for the client to close the control connection. A test whose client must
  // give up on a bound of its own raises this above that bound.
  int drainMs = 5000;
};

// A scripted FTP peer on a real loopback socket, run by a thread of its own.
//
// The test adds steps, calls Start, lets the client connect, and compares Transcript() with the
// command lines it expects (Expected() collects those named by Expect and Row). The server accepts
// one control connection, runs the steps in order, then keeps reading and recording command lines
// until the client closes the control connection or ScriptBounds::drainMs passes. Every wait is
// bounded. A step that fails (a bound passed, a connect refused, the client gone) ends the script
// and leaves a line "!! step N (Name): what went wrong" in the transcript and in Errors(), so the
// one assertion on the transcript shows the cause (a failure before the first step reads
// "!! accept: ..."). A last line the client ends without LF before it closes is recorded as
// "!! unterminated: " and its bytes. No socket is inherited, so a tool started by the test holds
// none of them.
//
// Steps are rows of (reply to send, command expected next): the greeting comes first, so a login
// reads Row("220 ready\r\n", "USER anonymous"), Row("331 password\r\n", "PASS x"), and so on.
class ScriptedFtpServer {
 public:
  // Formats the whole reply line (227, or 229 to EPSV), CR LF included, from the passive
  // listener's address and port.
  using PassiveFormat = std::function<std::string(const std::string& address, int port)>;

  // Listens on `port` of `address`, IPv4 or IPv6 text ("::1"); port 0 lets the system choose
  // (Port() tells which). Throws std::runtime_error when the address cannot be bound.
  ScriptedFtpServer(const std::string& address, int port);
  // Takes over a socket that already listens, such as one from ClaimLoopbackPort21.
  explicit ScriptedFtpServer(socketapi::TSocket listeningSocket);
  // Stops the thread without waiting for the script and closes every socket.
  ~ScriptedFtpServer();

  ScriptedFtpServer(const ScriptedFtpServer&) = delete;
  ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;
  ScriptedFtpServer(ScriptedFtpServer&&) = delete;
  ScriptedFtpServer& operator=(ScriptedFtpServer&&) = delete;

  // The listening address as text: dotted, or IPv6 in canonical form ("::1"), without brackets.
  const std::string& Address() const { return Address_; }
  int Port() const { return Port_; }

  // Replaces the bounds; only before Start.
  ScriptedFtpServer& SetBounds(const ScriptBounds& bounds);
  // Serves TLS with this identity in StartTls and in data steps with DataOptions::Tls; only
  // before Start. Throws std::runtime_error when it cannot (a build without TLS among them).
  ScriptedFtpServer& UseTls(const TlsIdentity& identity);

  // Steps, added before Start and run in the order added.

  // Sends raw bytes on the control connection. The test writes the line ends itself, so broken
  // framing, NUL bytes and very long lines can be sent as they are.
  ScriptedFtpServer& Send(std::string bytes, Pieces pieces = Pieces());
  // Reads one command line (up to LF, one CR before it removed) and records it.
  ScriptedFtpServer& Expect();
  // Expect, and adds `command` to Expected().
  ScriptedFtpServer& Expect(std::string command);
  // One row of an exchange: Send(reply), then Expect(command).
  ScriptedFtpServer& Row(std::string reply, std::string command);
  // Active mode: connects to the address and port of the last "PORT h1,h2,h3,h4,p1,p2" or
  // "EPRT |2|address|port|" line received (ParsePortLine, ParseEprtLine; the EPRT address as the
  // client sent it), from a socket of that address's family, sends `bytes` and closes, resets or
  // keeps the connection as `options` say. A line that names no usable address fails the step.
  ScriptedFtpServer& DataConnect(std::string bytes, DataOptions options = DataOptions());
  // Passive mode: listens on a new port of the server's address and sends
  // "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)\r\n" on IPv4,
  // "229 Entering Extended Passive Mode (|||port|)\r\n" (ExtendedPassiveLine) on IPv6, or the
  // line `format` makes.
  ScriptedFtpServer& PassiveListen(PassiveFormat format = nullptr);
  // Passive mode: accepts the client's connection on the passive listener, then sends like
  // DataConnect. The listener stays open for a further DataAccept.
  ScriptedFtpServer& DataAccept(std::string bytes, DataOptions options = DataOptions());
  // Passive mode: fails the step when a connection waits on the passive listener, one the client
  // should not have made (after a reply it had to refuse, say). It looks once, without waiting:
  // placed after a command line the client sends only once its connect would have ended, it
  // tells for certain.
  ScriptedFtpServer& ExpectNoDataConnection();
  // Closes (or resets, as DataOptions::reset does) every data connection kept open so far.
  ScriptedFtpServer& DataClose(bool reset = false);
  // The TLS server's handshake on the control connection; from then on every byte of it goes
  // through TLS. Records "## control " and the protocol ("TLSv1.3") in the transcript; a failed
  // handshake fails the step, saying why.
  ScriptedFtpServer& StartTls();
  // Waits `ms` milliseconds without reading.
  ScriptedFtpServer& Pause(int ms);
  // Closes the sending side of the control connection (the client reads the end of the stream) and
  // goes on recording lines until the client closes too.
  ScriptedFtpServer& CloseControl();
  // Resets the control connection (SO_LINGER 0) once the client has received every byte sent (or
  // ScriptBounds::stepMs has passed); lines the client sends later are lost.
  ScriptedFtpServer& ResetControl();
  // Records lines until the client closes the control connection; fails when it has not closed it
  // within ScriptBounds::stepMs.
  ScriptedFtpServer& ExpectClose();
  // Sends `piece` again and again on the control connection, `totalBytes` in all, without ever
  // holding more than the piece in memory: the test process stays small while the client under
  // test is flooded (a tool's measured memory includes the test's, see ToolRun::forkResidentKiB).
  // A client that closes or resets the connection meanwhile ends the step early, without a
  // failure; one that stops reading fails it after ScriptBounds::stepMs.
  ScriptedFtpServer& Flood(std::string piece, std::size_t totalBytes);

  // Fail at step N: arms a cut made right after step `step` has run (counting from 1, as the
  // failure lines do; 0: right after the client's connection is accepted). A data cut closes or
  // resets every data connection kept open (DataOptions::KeepOpen) and leaves the control
  // connection open and silent; a control cut does the same to the data connections first, then
  // to the control connection. Either way no further step runs, and the server records lines until
  // the client closes the control connection (within ScriptBounds::drainMs), as after the last
  // step. A passive listener stays open until the script ends, so a client that has read its 227
  // can still connect. A data cut with no data connection kept open fails the step ("!! step N
  // (Name): cut: ..."). One cut per script, armed before Start; Start throws std::logic_error when
  // `step` is past the last step. A test that loops N over every step builds a fresh server and
  // script for each N: StepCount() tells how many steps there are.
  ScriptedFtpServer& CutAfter(std::size_t step, CutKind kind);
  std::size_t StepCount() const { return Steps_.size(); }

  // Starts the thread, which first waits for the client's connection.
  void Start();

  // Waits for the script and the drain after it to end (at most a minute longer than the drain
  // bound, then stops the thread and adds a failure line saying so), and returns every line
  // received, with the server's own lines among them. Call it once the client has closed the
  // control connection, or it waits for the drain bound.
  std::vector<std::string> Transcript();
  // The commands named by Expect and Row, in order.
  const std::vector<std::string>& Expected() const { return Expected_; }
  // Waits like Transcript and returns the failure lines joined by LF; empty when every step ran.
  std::string Errors();

 private:
  struct Step {
    std::string name;
    std::function<void()> run;
  };

  enum class ReadResult { Line, Closed, TimedOut };

  void Init(socketapi::TSocket listeningSocket);
  ScriptedFtpServer& Add(std::string name, std::function<void()> run);
  void Run();
  void Fail(const std::string& message);
  void Record(std::string line);
  // Waits for socketapi::kPollIn or kPollOut on `socket` until `deadline`: false when it passed.
  // Throws Stopped once the owner asked the thread to stop.
  bool WaitFor(socketapi::TSocket socket, short events,
               std::chrono::steady_clock::time_point deadline);
  void Sleep(int microseconds);
  // Accepts a connection from `listener` and makes it non-blocking; fails the step when none.
  socketapi::TSocket Accepted(socketapi::TSocket listener);
  ReadResult ReadLine(std::chrono::steady_clock::time_point deadline, std::string& line);
  void SendAll(socketapi::TSocket socket, const std::string& bytes, const Pieces& pieces);
  void RecordUntilClosed(std::chrono::steady_clock::time_point deadline, bool mustClose);
  void FinishData(socketapi::TSocket socket, const DataOptions& options);
  void MakeCut();
  void EndControl(bool reset);
  void ResetSoon(socketapi::TSocket socket);
  void CloseSocket(socketapi::TSocket& socket);
  // The server's handshake on a data connection, recorded as "## data " and its outcome.
  void StartDataTls(socketapi::TSocket socket);
  // The socket calls of the control and data connections, through TLS once it has started.
  long ReceiveOn(socketapi::TSocket socket, char* buffer, std::size_t count);
  long SendOn(socketapi::TSocket socket, const char* data, std::size_t count);
  // Ends a connection's TLS, with close_notify unless it is among Silent_.
  void EndTls(socketapi::TSocket socket);
  void CloseAll();
  void WaitDone();

  std::string Address_;
  int Port_ = 0;
  ScriptBounds Bounds_;
  std::vector<Step> Steps_;
  std::vector<std::string> Expected_;
  bool Started_ = false;
  bool CutArmed_ = false;
  std::size_t CutStep_ = 0;
  CutKind CutKind_ = CutKind::ControlClose;

  // Used by the server thread only, once started.
  socketapi::TSocket Listener_ = socketapi::kNoSocket;
  socketapi::TSocket Control_ = socketapi::kNoSocket;
  bool ControlReadable_ = false;
  std::string Pending_;
  socketapi::TSocket PassiveListener_ = socketapi::kNoSocket;
  std::vector<socketapi::TSocket> KeptData_;
  std::unique_ptr<ScriptTls> Tls_;
  // Data connections to be closed without close_notify.
  std::vector<socketapi::TSocket> Silent_;

  std::atomic<bool> Stop_{false};
  std::mutex Mutex_;
  std::condition_variable Done_;
  bool Finished_ = false;
  std::vector<std::string> Transcript_;
  std::vector<std::string> Errors_;
  std::thread Thread_;
};

}  // namespace varnel::test
