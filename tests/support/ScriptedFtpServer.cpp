#include "support/ScriptedFtpServer.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "support/PortLine.h"
#include "support/TestSocket.h"
#include "support/TestSystem.h"
#include "varnel/net/IdStack.h"

namespace varnel::test {

namespace {

using Clock = std::chrono::steady_clock;
using socketapi::kNoSocket;
using socketapi::TSocket;

// How much longer than the drain bound Transcript and Errors wait for the script.
constexpr int kTranscriptSlackMs = 60000;
// Every wait of the server thread is cut into slices this long, so that a stop asked for by the
// owner is seen promptly.
constexpr int kSliceMs = 20;

// A step went wrong; the message says how.
class StepFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The destructor (or an expired Transcript wait) asked the thread to stop.
struct Stopped {};

// Closes a socket on every way out of a step unless it is released.
class SocketGuard {
 public:
  explicit SocketGuard(TSocket socket) : Socket_(socket) {}
  ~SocketGuard() {
    if (Socket_ != kNoSocket) {
      socketapi::Close(Socket_);
    }
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  TSocket Get() const { return Socket_; }
  // Hands the socket on; the destructor then finds kNoSocket and closes nothing.
  TSocket Release() { return std::exchange(Socket_, kNoSocket); }

 private:
  TSocket Socket_;
};

// What went wrong in the last socket call, for a failure line.
std::string LastErrorText(const std::string& what) {
  // Call this before any further socket call, which could replace the last error.
  return what + ": " + SocketErrorText(socketapi::LastError());
}

std::string Ms(int ms) { return std::to_string(ms) + " ms"; }

// "127.0.0.1:21", or "[::1]:21" for IPv6 text.
std::string Endpoint(const std::string& address, int port) {
  const bool ipv6 = address.find(':') != std::string::npos;
  return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

Clock::time_point After(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// A socket for a data connection of the server's to `address`, of its family; failing to make
// one fails the step.
TestSocket NewClientSocket(const std::string& address) {
  try {
    return TestSocket::For(address);
  } catch (const std::runtime_error& error) {
    throw StepFailure(error.what());
  }
}

// A non-blocking socket of the address's family that child processes do not inherit.
TSocket NewSocket(const std::string& address) {
  socketapi::TFamily family = socketapi::TFamily::IPv4;
  try {
    family = FamilyOf(address);
  } catch (const std::runtime_error& error) {
    throw StepFailure(error.what());
  }
  const TSocket socket = socketapi::OpenStream(family);
  if (socket == kNoSocket) {
    throw StepFailure(LastErrorText("socket"));
  }
  socketapi::SetNonBlocking(socket, true);
  return socket;
}

void BindTo(TSocket socket, const std::string& address, int port) {
  socketapi::TAddress local;
  try {
    local = MakeAddress(address, port);
  } catch (const std::runtime_error& error) {
    throw StepFailure(error.what());
  }
  if (socketapi::Bind(socket, local) != 0) {
    throw StepFailure(LastErrorText("bind " + Endpoint(address, port)));
  }
}

// Whether the error of a failed send or receive only says "not now".
bool OnlyNotNow(int32_t error) { return error == kWSAEWOULDBLOCK || error == kWSAEINTR; }

}  // namespace

ScriptedFtpServer::ScriptedFtpServer(const std::string& address, int port) {
  const TSocket socket = socketapi::OpenStream(FamilyOf(address));
  if (socket == kNoSocket) {
    throw std::runtime_error(LastErrorText("socket"));
  }
  SocketGuard listener(socket);
  socketapi::SetReuseAddress(socket, true);
  const socketapi::TAddress local = MakeAddress(address, port);
  if (socketapi::Bind(socket, local) != 0 || socketapi::Listen(socket, 8) != 0) {
    throw std::runtime_error(LastErrorText("listen on " + Endpoint(address, port)));
  }
  Init(listener.Release());
}

// Takes over a socket that already listens: Init closes it when it fails, otherwise Run or the
// destructor does.
ScriptedFtpServer::ScriptedFtpServer(TSocket listeningSocket) { Init(listeningSocket); }

void ScriptedFtpServer::Init(TSocket listeningSocket) {
  Listener_ = listeningSocket;
  socketapi::TAddress local;
  if (socketapi::LocalAddress(Listener_, local) != 0) {
    const std::string message = LastErrorText("getsockname");
    CloseSocket(Listener_);
    throw std::runtime_error(message);
  }
  Address_ = socketapi::FormatAddress(local);
  Port_ = local.Port;
  // The listener is polled before accept, so a connection that vanished in between cannot block it.
  socketapi::SetNonBlocking(Listener_, true);
}

ScriptedFtpServer::~ScriptedFtpServer() {
  // The thread meets the flag at its next wait, leaves by Stopped and closes its own sockets.
  // CloseAll after the join serves a server that was never started; on sockets already closed it
  // does nothing.
  Stop_ = true;
  if (Thread_.joinable()) {
    Thread_.join();
  }
  CloseAll();
}

ScriptedFtpServer& ScriptedFtpServer::SetBounds(const ScriptBounds& bounds) {
  // The server thread reads Bounds_ and Steps_ without a lock, so both are frozen once Start has
  // been called.
  if (Started_) {
    throw std::logic_error("ScriptedFtpServer: bounds changed after Start");
  }
  Bounds_ = bounds;
  return *this;
}

ScriptedFtpServer& ScriptedFtpServer::Add(std::string name, std::function<void()> run) {
  if (Started_) {
    throw std::logic_error("ScriptedFtpServer: step " + name + " added after Start");
  }
  Steps_.push_back(Step{std::move(name), std::move(run)});
  return *this;
}

// This is no step: the identity is loaded at once, so a bad one throws to the caller here instead
// of failing the script later.
ScriptedFtpServer& ScriptedFtpServer::UseTls(const TlsIdentity& identity) {
  Tls_ = std::make_unique<ScriptTls>(identity);
  return *this;
}

ScriptedFtpServer& ScriptedFtpServer::StartTls() {
  return Add("StartTls", [this] {
    if (!Tls_) throw StepFailure("no TLS identity (UseTls must come first)");
    // One deadline covers the whole handshake, however many waits it takes.
    const auto deadline = After(Bounds_.stepMs);
    try {
      Record("## control " + Tls_->Accept(Control_, [this, deadline](TSocket socket, short events) {
        return WaitFor(socket, events, deadline);
      }));
    } catch (const std::runtime_error& error) {
      // Stopped is not a runtime_error, so the owner's stop passes this handler and reaches Run.
      throw StepFailure(error.what());
    }
  });
}

void ScriptedFtpServer::StartDataTls(TSocket socket) {
  if (!Tls_) throw StepFailure("no TLS identity (UseTls must come first)");
  const auto deadline = After(Bounds_.stepMs);
  try {
    Record("## data " + Tls_->Accept(socket, [this, deadline](TSocket waited, short events) {
      return WaitFor(waited, events, deadline);
    }));
  } catch (const std::runtime_error& error) {
    throw StepFailure(error.what());
  }
}

// Chooses by socket: through TLS once it has a session, plainly before that. Both ways report
// alike (a count, 0 at the end, -1 with LastError), so the reading loop need not know which one it
// got.
long ScriptedFtpServer::ReceiveOn(TSocket socket, char* buffer, std::size_t count) {
  if (Tls_ && Tls_->Has(socket)) return Tls_->Recv(socket, buffer, count);
  return socketapi::Recv(socket, buffer, count);
}

long ScriptedFtpServer::SendOn(TSocket socket, const char* data, std::size_t count) {
  if (Tls_ && Tls_->Has(socket)) return Tls_->Send(socket, data, count);
  return socketapi::Send(socket, data, count);
}

// Has to run before the socket is closed, because close_notify travels over it. A socket listed in
// Silent_ ends without close_notify; its entry is then dropped, since a later socket may get the
// same number.
void ScriptedFtpServer::EndTls(TSocket socket) {
  if (!Tls_) return;
  const auto silent = std::find(Silent_.begin(), Silent_.end(), socket);
  Tls_->End(socket, silent == Silent_.end());
  if (silent != Silent_.end()) Silent_.erase(silent);
}

ScriptedFtpServer& ScriptedFtpServer::Send(std::string bytes, Pieces pieces) {
  return Add("Send", [this, bytes = std::move(bytes), pieces] {
    // Only a reset leaves Control_ at kNoSocket. After CloseControl it is still set, and the send
    // itself fails.
    if (Control_ == kNoSocket) {
      throw StepFailure("the control connection is closed");
    }
    SendAll(Control_, bytes, pieces);
  });
}

ScriptedFtpServer& ScriptedFtpServer::Expect() {
  return Add("Expect", [this] {
    std::string line;
    switch (ReadLine(After(Bounds_.stepMs), line)) {
      case ReadResult::Line:
        Record(std::move(line));
        return;
      case ReadResult::Closed:
        if (!line.empty()) {
          // A command cut off before its LF is kept in the transcript, ahead of the failure line.
          Record("!! unterminated: " + line);
        }
        throw StepFailure("the client closed the control connection");
      case ReadResult::TimedOut:
        throw StepFailure("no command line within " + Ms(Bounds_.stepMs));
    }
  });
}

ScriptedFtpServer& ScriptedFtpServer::Expect(std::string command) {
  // The command only goes into Expected_. The step itself records whatever line arrives, so a
  // different command neither fails it nor stops the script.
  Expected_.push_back(std::move(command));
  return Expect();
}

ScriptedFtpServer& ScriptedFtpServer::Row(std::string reply, std::string command) {
  Send(std::move(reply));
  return Expect(std::move(command));
}

ScriptedFtpServer& ScriptedFtpServer::DataConnect(std::string bytes, DataOptions options) {
  return Add("DataConnect", [this, bytes = std::move(bytes), options = std::move(options)] {
    std::string portLine;
    {
      std::lock_guard<std::mutex> lock(Mutex_);
      for (auto line = Transcript_.rbegin(); line != Transcript_.rend(); ++line) {
        if (IsPortLine(*line) || IsEprtLine(*line)) {
          portLine = *line;
          break;
        }
      }
    }
    if (portLine.empty()) {
      throw StepFailure("no PORT or EPRT line received");
    }
    std::string address;
    int port = 0;
    if (!ParsePortLine(portLine, address, port) && !ParseEprtLine(portLine, address, port)) {
      throw StepFailure("cannot read the address of \"" + portLine + "\"");
    }
    const std::string from = options.from.empty() ? Address_ : options.from;
    const std::string what = "connect to " + Endpoint(address, port) + " from " + from;
    TestSocket data = NewClientSocket(address);
    if (const int32_t error = data.BindTo(from); error != 0) {
      throw StepFailure("bind " + from + ": " + SocketErrorText(error));
    }
    // The wait is the server's own, so that the owner's stop ends it.
    if (const int32_t started = data.StartConnect(address, port);
        started != 0 && started != kWSAEINPROGRESS) {
      throw StepFailure(what + ": " + SocketErrorText(started));
    }
    if (!WaitFor(data.Handle(), socketapi::kPollOut, After(Bounds_.stepMs))) {
      throw StepFailure(what + ": no answer within " + Ms(Bounds_.stepMs));
    }
    if (const int32_t error = data.ConnectResult(); error != 0) {
      throw StepFailure(what + ": " + SocketErrorText(error));
    }
    socketapi::SetNoDelay(data.Handle(), true);
    if (options.tls) StartDataTls(data.Handle());
    SendAll(data.Handle(), bytes, options.pieces);
    FinishData(data.Release(), options);
  });
}

ScriptedFtpServer& ScriptedFtpServer::PassiveListen(PassiveFormat format) {
  return Add("PassiveListen", [this, format = std::move(format)] {
    if (Control_ == kNoSocket) {
      throw StepFailure("the control connection is closed");
    }
    CloseSocket(PassiveListener_);
    SocketGuard listener(NewSocket(Address_));
    BindTo(listener.Get(), Address_, 0);
    if (socketapi::Listen(listener.Get(), 4) != 0) {
      throw StepFailure(LastErrorText("listen"));
    }
    socketapi::TAddress local;
    socketapi::LocalAddress(listener.Get(), local);
    const int port = local.Port;
    PassiveListener_ = listener.Release();
    std::string line;
    if (format) {
      line = format(Address_, port);
    } else if (FamilyOf(Address_) == socketapi::TFamily::IPv6) {
      line = ExtendedPassiveLine(port);
    } else {
      line = "227 Entering Passive Mode (" + PortFields(Address_, port) + ")\r\n";
    }
    SendAll(Control_, line, Pieces());
  });
}

ScriptedFtpServer& ScriptedFtpServer::DataAccept(std::string bytes, DataOptions options) {
  return Add("DataAccept", [this, bytes = std::move(bytes), options = std::move(options)] {
    if (PassiveListener_ == kNoSocket) {
      throw StepFailure("no passive listener (PassiveListen must come first)");
    }
    // The listener stays open afterwards, so a further DataAccept can take another connection to
    // the same port.
    if (!WaitFor(PassiveListener_, socketapi::kPollIn, After(Bounds_.acceptMs))) {
      throw StepFailure("no data connection within " + Ms(Bounds_.acceptMs));
    }
    SocketGuard data(Accepted(PassiveListener_));
    socketapi::SetNoDelay(data.Get(), true);
    if (options.tls) StartDataTls(data.Get());
    SendAll(data.Get(), bytes, options.pieces);
    FinishData(data.Release(), options);
  });
}

ScriptedFtpServer& ScriptedFtpServer::ExpectNoDataConnection() {
  return Add("ExpectNoDataConnection", [this] {
    if (PassiveListener_ == kNoSocket) {
      throw StepFailure("no passive listener (PassiveListen must come first)");
    }
    socketapi::TPollEntry entry{PassiveListener_, socketapi::kPollIn, 0};
    const int ready = socketapi::Poll(&entry, 1, 0);
    if (ready < 0) throw StepFailure(LastErrorText("poll"));
    if (ready > 0) {
      socketapi::TAddress peer;
      const TSocket data = socketapi::Accept(PassiveListener_, &peer);
      if (data != kNoSocket) socketapi::Close(data);
      throw StepFailure("a data connection came from " +
                        Endpoint(socketapi::FormatAddress(peer), peer.Port));
    }
  });
}

ScriptedFtpServer& ScriptedFtpServer::DataClose(bool reset) {
  // Acts on the connections that earlier steps kept open and does nothing when there are none.
  // With reset, the socket is listed in Silent_ before CloseSocket, whose EndTls looks there;
  // ResetSoon only prepares the reset, and the close carries it out.
  return Add("DataClose", [this, reset] {
    for (TSocket& socket : KeptData_) {
      if (reset) {
        Silent_.push_back(socket);
        ResetSoon(socket);
      }
      CloseSocket(socket);
    }
    KeptData_.clear();
  });
}

ScriptedFtpServer& ScriptedFtpServer::Pause(int ms) {
  // Goes through Sleep, so that the owner's stop cuts a long pause short.
  return Add("Pause", [this, ms] { Sleep(ms * 1000); });
}

ScriptedFtpServer& ScriptedFtpServer::CloseControl() {
  return Add("CloseControl", [this] { EndControl(false); });
}

ScriptedFtpServer& ScriptedFtpServer::ResetControl() {
  return Add("ResetControl", [this] { EndControl(true); });
}

ScriptedFtpServer& ScriptedFtpServer::ExpectClose() {
  // The deadline is set once, when the step starts; lines that keep arriving are recorded but do
  // not extend it.
  return Add("ExpectClose", [this] { RecordUntilClosed(After(Bounds_.stepMs), true); });
}

ScriptedFtpServer& ScriptedFtpServer::Flood(std::string piece, std::size_t totalBytes) {
  // An empty piece would keep the loop that fills the block from ever ending.
  if (piece.empty()) {
    throw std::logic_error("ScriptedFtpServer: a flood of empty pieces");
  }
  // The piece repeated to a block of some 64 KiB, so that a flood of short pieces takes few
  // sends: a send costs far more under Wine than on Linux.
  std::string block = piece;
  while (block.size() < 64 * 1024) block += piece;
  return Add("Flood", [this, block = std::move(block), totalBytes] {
    if (Control_ == kNoSocket) {
      throw StepFailure("the control connection is closed");
    }
    std::size_t sent = 0;
    // Where in the block the next send starts. It moves on by what was really sent, so a short
    // send does not break the repetition. With a block of 65536 bytes and a total of 100000, full
    // sends take 65536 and then 34464 bytes.
    std::size_t offset = 0;
    while (sent < totalBytes) {
      const std::size_t size = std::min(block.size() - offset, totalBytes - sent);
      const long n = socketapi::Send(Control_, block.data() + offset, size);
      const int32_t error = n < 0 ? socketapi::LastError() : 0;
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        offset = (offset + static_cast<std::size_t>(n)) % block.size();
      } else if (error == kWSAESHUTDOWN || error == kWSAECONNRESET || error == kWSAECONNABORTED) {
        // The client has given up on the flood, which is what the flood is for. A send after its
        // reset gives 10058 on POSIX systems and 10054 or 10053 on Windows.
        return;
      } else if (OnlyNotNow(error)) {
        // The bound starts anew with each wait, so a slow client that keeps reading does not fail
        // the step, however long the whole flood takes.
        if (!WaitFor(Control_, socketapi::kPollOut, After(Bounds_.stepMs))) {
          throw StepFailure("the client read nothing for " + Ms(Bounds_.stepMs));
        }
      } else {
        throw StepFailure("send: " + SocketErrorText(error));
      }
    }
  });
}

ScriptedFtpServer& ScriptedFtpServer::CutAfter(std::size_t step, CutKind kind) {
  if (Started_) {
    throw std::logic_error("ScriptedFtpServer: cut armed after Start");
  }
  if (CutArmed_) {
    throw std::logic_error("ScriptedFtpServer: a second cut");
  }
  CutArmed_ = true;
  // Steps count from 1 in the order they were added, and 0 cuts right after the accept. Row adds
  // two steps, its Send and its Expect.
  CutStep_ = step;
  CutKind_ = kind;
  return *this;
}

void ScriptedFtpServer::Start() {
  if (Started_) {
    throw std::logic_error("ScriptedFtpServer: started twice");
  }
  // Checked here and not in CutAfter, because steps may still be added after the cut is armed.
  if (CutArmed_ && CutStep_ > Steps_.size()) {
    throw std::logic_error("ScriptedFtpServer: cut after step " + std::to_string(CutStep_) +
                           " of " + std::to_string(Steps_.size()));
  }
  Started_ = true;
  Thread_ = std::thread([this] { Run(); });
}

void ScriptedFtpServer::Run() {
  // 0 while accepting, then the number of the running step from 1, so that the failure line can
  // name the place.
  std::size_t current = 0;
  try {
    // The inner try takes step failures only: after one the script is over, but the client's
    // remaining lines are still drained. Stopped and other exceptions skip the drain.
    try {
      if (!WaitFor(Listener_, socketapi::kPollIn, After(Bounds_.acceptMs))) {
        throw StepFailure("no client connected within " + Ms(Bounds_.acceptMs));
      }
      Control_ = Accepted(Listener_);
      // One control connection per script: a second connection attempt is refused, not queued.
      CloseSocket(Listener_);
      ControlReadable_ = true;
      socketapi::SetNoDelay(Control_, true);
      if (CutArmed_ && CutStep_ == 0) {
        MakeCut();
      } else {
        for (current = 1; current <= Steps_.size(); ++current) {
          Steps_[current - 1].run();
          if (CutArmed_ && CutStep_ == current) {
            MakeCut();
            break;
          }
        }
      }
    } catch (const StepFailure& failure) {
      const std::string where =
          current == 0 ? std::string("accept")
                       : "step " + std::to_string(current) + " (" + Steps_[current - 1].name + ")";
      Fail(where + ": " + failure.what());
    }
    // A client that stays connected is no failure here; when the bound has passed, CloseAll ends
    // the connection from this side.
    RecordUntilClosed(After(Bounds_.drainMs), false);
  } catch (const Stopped&) {
    // The owner gave up on the script; what was recorded stays.
  } catch (const std::exception& error) {
    Fail(std::string("unexpected: ") + error.what());
  }
  // The sockets are closed before Finished_ is set, so whoever sees the flag can count on the
  // connections having ended.
  CloseAll();
  std::lock_guard<std::mutex> lock(Mutex_);
  Finished_ = true;
  Done_.notify_all();
}

void ScriptedFtpServer::Fail(const std::string& message) {
  // Takes Mutex_ itself, so the caller must not hold it. The line goes into both lists: the
  // transcript shows where among the commands the failure fell.
  std::lock_guard<std::mutex> lock(Mutex_);
  Transcript_.push_back("!! " + message);
  Errors_.push_back("!! " + message);
}

void ScriptedFtpServer::Record(std::string line) {
  std::lock_guard<std::mutex> lock(Mutex_);
  Transcript_.push_back(std::move(line));
}

// Gives true when the socket is ready and false when the deadline passes, and throws Stopped when
// the owner wants the thread to end.
bool ScriptedFtpServer::WaitFor(TSocket socket, short events, Clock::time_point deadline) {
  for (;;) {
    if (Stop_) {
      throw Stopped{};
    }
    // Rounded up, so that the wait does not give up early: with 0.4 ms left it still polls for 1
    // ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    socketapi::TPollEntry entry{socket, events, 0};
    // With 50 ms left the polls take 20, 20 and 10 ms. A deadline already past gives 0, which
    // still polls once, so input that is already there is not missed.
    const int slice = static_cast<int>(std::clamp<decltype(left)>(left, 0, kSliceMs));
    const int ready = socketapi::Poll(&entry, 1, slice);
    if (ready < 0 && socketapi::LastError() != kWSAEINTR) {
      throw StepFailure(LastErrorText("poll"));
    }
    if (Stop_) {
      throw Stopped{};
    }
    // An error or a hang-up counts as ready: the call that follows meets it.
    if (ready > 0 && entry.Revents != 0) {
      return true;
    }
    // Only a poll that found nothing can end the wait; an interrupted one goes round again. When
    // no more than one slice was left, that poll has used up the time.
    if (ready == 0 && left <= kSliceMs) {
      return false;
    }
  }
}

void ScriptedFtpServer::Sleep(int microseconds) {
  const auto until = Clock::now() + std::chrono::microseconds(microseconds);
  while (Clock::now() < until) {
    if (Stop_) {
      throw Stopped{};
    }
    std::this_thread::sleep_for(
        std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(kSliceMs)));
  }
  // Reached for a sleep of 0 as well, so that a long send in pieces without pauses still notices a
  // stop.
  if (Stop_) {
    throw Stopped{};
  }
}

TSocket ScriptedFtpServer::Accepted(TSocket listener) {
  const TSocket socket = socketapi::Accept(listener, nullptr);
  if (socket == kNoSocket) {
    throw StepFailure(LastErrorText("accept"));
  }
  // Set explicitly, because systems differ on whether an accepted socket inherits the listener's
  // mode.
  socketapi::SetNonBlocking(socket, true);
  return socket;
}

ScriptedFtpServer::ReadResult ScriptedFtpServer::ReadLine(Clock::time_point deadline,
                                                          std::string& line) {
  for (;;) {
    // Buffered bytes are searched before the socket is touched. If "user a" and "pass b", each
    // with CR LF, arrive in one receive, this call gives "user a" and the next gives "pass b"
    // without waiting.
    const std::size_t end = Pending_.find('\n');
    if (end != std::string::npos) {
      line = Pending_.substr(0, end);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      Pending_.erase(0, end + 1);
      return ReadResult::Line;
    }
    // Tested after the search, so that whole lines received before the end are given out first.
    // What is left then is an unterminated line, handed over with Closed.
    if (!ControlReadable_) {
      line = std::exchange(Pending_, std::string());
      return ReadResult::Closed;
    }
    // Bytes the TLS session already holds do not show in a poll of the socket, so waiting for them
    // could time out.
    const bool held = Tls_ && Tls_->Pending(Control_);
    if (!held && !WaitFor(Control_, socketapi::kPollIn, deadline)) {
      return ReadResult::TimedOut;
    }
    char buffer[65536];
    const long received = ReceiveOn(Control_, buffer, sizeof buffer);
    if (received > 0) {
      Pending_.append(buffer, static_cast<std::size_t>(received));
    } else if (received == 0 || !OnlyNotNow(socketapi::LastError())) {
      // The end of the stream or a reset: either way the client is gone.
      ControlReadable_ = false;
    }
  }
}

void ScriptedFtpServer::SendAll(TSocket socket, const std::string& bytes, const Pieces& pieces) {
  // Size 0 means one piece. Ten bytes in pieces of 4 go out as 4, 4 and 2, with a pause after the
  // first two; empty input sends nothing.
  const std::size_t piece = pieces.size == 0 ? bytes.size() : pieces.size;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t end = std::min(bytes.size(), offset + piece);
    // Finishes the piece across short sends, so that a pause falls only on a piece boundary.
    while (offset < end) {
      const long sent = SendOn(socket, bytes.data() + offset, end - offset);
      const int32_t error = sent < 0 ? socketapi::LastError() : 0;
      if (sent > 0) {
        offset += static_cast<std::size_t>(sent);
      } else if (OnlyNotNow(error)) {
        if (!WaitFor(socket, socketapi::kPollOut, After(Bounds_.stepMs))) {
          throw StepFailure("the client read nothing for " + Ms(Bounds_.stepMs));
        }
      } else {
        throw StepFailure("send: " + SocketErrorText(error));
      }
    }
    if (offset < bytes.size()) {
      Sleep(pieces.pauseMicroseconds);
    }
  }
}

void ScriptedFtpServer::RecordUntilClosed(Clock::time_point deadline, bool mustClose) {
  for (;;) {
    std::string line;
    switch (ReadLine(deadline, line)) {
      case ReadResult::Line:
        Record(std::move(line));
        break;
      case ReadResult::Closed:
        if (!line.empty()) {
          Record("!! unterminated: " + line);
        }
        return;
      case ReadResult::TimedOut:
        // ExpectClose demands the close, while the final drain just stops recording.
        if (mustClose) {
          throw StepFailure("the client kept the control connection open");
        }
        return;
    }
  }
}

// Takes over the socket: it is either closed here or put into KeptData_ for DataClose, a cut or
// CloseAll.
void ScriptedFtpServer::FinishData(TSocket socket, const DataOptions& options) {
  // Noted before the return for kept sockets, because EndTls looks it up whenever the socket is
  // closed later. For a kept socket the reset option does no more than this; DataClose has its
  // own.
  if (!options.closeNotify || options.reset) Silent_.push_back(socket);
  if (options.keepOpen) {
    KeptData_.push_back(socket);
    return;
  }
  EndTls(socket);
  if (options.reset) {
    ResetSoon(socket);
  }
  socketapi::Close(socket);
}

void ScriptedFtpServer::MakeCut() {
  const bool reset = CutKind_ == CutKind::ControlReset || CutKind_ == CutKind::DataReset;
  const bool control = CutKind_ == CutKind::ControlClose || CutKind_ == CutKind::ControlReset;
  // A data cut needs a connection kept with keepOpen, since others are closed when their step
  // ends. A control cut does without, but takes any kept ones along.
  if (!control && KeptData_.empty()) {
    throw StepFailure("cut: no data connection is open");
  }
  // The data connections go first, so that a client which notices the control connection's end
  // finds no data connection of the server's still open.
  for (TSocket& socket : KeptData_) {
    if (reset) {
      Silent_.push_back(socket);
      ResetSoon(socket);
    }
    CloseSocket(socket);
  }
  KeptData_.clear();
  if (control) {
    EndControl(reset);
  }
}

void ScriptedFtpServer::EndControl(bool reset) {
  if (Control_ == kNoSocket) {
    throw StepFailure("the control connection is closed");
  }
  if (reset) {
    ResetSoon(Control_);
    CloseSocket(Control_);
    // Makes ReadLine give Closed once its buffer is used up, instead of polling a socket that is
    // gone. The orderly branch leaves Control_ open, so reading goes on.
    ControlReadable_ = false;
  } else {
    // Only the sending side: a close with unread lines in the receive queue would reset the
    // connection instead of ending it, and the lines the client still sends are recorded.
    socketapi::Shutdown(Control_, socketapi::TShutdown::Send);
  }
}

void ScriptedFtpServer::ResetSoon(TSocket socket) {
  // A reset drops what the system has not yet sent; waiting until the client has acknowledged
  // every byte makes the bytes before the reset arrive whole, whatever the scheduling. Where the
  // system cannot tell, a pause stands in for the wait: on loopback the bytes are across by then.
  const auto deadline = After(Bounds_.stepMs);
  long unacknowledged = UnacknowledgedBytes(socket);
  if (unacknowledged < 0) {
    Sleep(kSliceMs * 1000);
  }
  // Looks again about every millisecond. If the client has not acknowledged everything by the
  // deadline, the reset goes ahead and may drop the rest.
  while (unacknowledged > 0 && Clock::now() < deadline) {
    Sleep(1000);
    unacknowledged = UnacknowledgedBytes(socket);
  }
  // Lingering for 0 seconds turns the next close into a reset, so the caller has to close the
  // socket after this.
  socketapi::SetLinger(socket, true, 0);
}

// Clears the caller's variable, so that a second call does nothing; CloseAll depends on this when
// it runs in the thread and again in the destructor.
void ScriptedFtpServer::CloseSocket(TSocket& socket) {
  if (socket != kNoSocket) {
    EndTls(socket);
    socketapi::Close(socket);
    socket = kNoSocket;
  }
}

void ScriptedFtpServer::CloseAll() {
  CloseSocket(Listener_);
  CloseSocket(Control_);
  CloseSocket(PassiveListener_);
  for (TSocket& socket : KeptData_) {
    CloseSocket(socket);
  }
  KeptData_.clear();
}

void ScriptedFtpServer::WaitDone() {
  if (!Started_) {
    std::lock_guard<std::mutex> lock(Mutex_);
    // With no thread to set it, Finished_ serves as a marker here, so that calling both Transcript
    // and Errors reports the missing Start only once.
    if (!Finished_) {
      Finished_ = true;
      Transcript_.push_back("!! the script was never started");
      Errors_.push_back("!! the script was never started");
    }
    return;
  }
  // Counted from this call, not from Start: a drain bound of 5000 ms gives 65000 ms.
  const int bound = Bounds_.drainMs + kTranscriptSlackMs;
  bool finished = false;
  {
    std::unique_lock<std::mutex> lock(Mutex_);
    finished = Done_.wait_for(lock, std::chrono::milliseconds(bound), [this] { return Finished_; });
  }
  if (!finished) {
    // Makes the join below end soon, as the thread leaves at its next check of the flag.
    Stop_ = true;
  }
  if (Thread_.joinable()) {
    Thread_.join();
  }
  // Reported after the join, so that it is the last line. The thread has set Finished_ on its way
  // out, so a later call does not report it again.
  if (!finished) {
    Fail("the script was still running after " + Ms(bound));
  }
}

std::vector<std::string> ScriptedFtpServer::Transcript() {
  // Comes before the lock, because WaitDone and the end of Run take Mutex_ themselves.
  WaitDone();
  std::lock_guard<std::mutex> lock(Mutex_);
  return Transcript_;
}

std::string ScriptedFtpServer::Errors() {
  WaitDone();
  std::lock_guard<std::mutex> lock(Mutex_);
  std::string result;
  for (const std::string& error : Errors_) {
    if (!result.empty()) {
      result += '\n';
    }
    result += error;
  }
  return result;
}

}  // namespace varnel::test
