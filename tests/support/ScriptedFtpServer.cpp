#include "support/ScriptedFtpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "support/PortLine.h"
#include "support/TestSocket.h"

namespace varnel::test {

namespace {

using Clock = std::chrono::steady_clock;

// How much longer than the drain bound Transcript and Errors wait for the script.
constexpr int kTranscriptSlackMs = 60000;

// A step went wrong; the message says how.
class StepFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The destructor (or an expired Transcript wait) asked the thread to stop.
struct Stopped {};

// Closes a descriptor on every way out of a step unless it is released.
class Descriptor {
 public:
  explicit Descriptor(int fd) : Fd_(fd) {}
  ~Descriptor() {
    if (Fd_ >= 0) {
      close(Fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return Fd_; }
  int Release() { return std::exchange(Fd_, -1); }

 private:
  int Fd_;
};

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string Ms(int ms) { return std::to_string(ms) + " ms"; }

Clock::time_point After(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

sockaddr_in MakeAddress(const std::string& address, int port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &result.sin_addr) != 1) {
    throw StepFailure("not an IPv4 address: " + address);
  }
  return result;
}

void SetNoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void SetResetOnClose(int fd) {
  const linger immediate{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
}

// A socket for a data connection of the server's; failing to make one fails the step.
TestSocket NewClientSocket() {
  try {
    return TestSocket();
  } catch (const std::runtime_error& error) {
    throw StepFailure(error.what());
  }
}

int NewSocket() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw StepFailure(ErrnoText("socket"));
  }
  return fd;
}

void BindTo(int fd, const std::string& address, int port) {
  const sockaddr_in local = MakeAddress(address, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    throw StepFailure(ErrnoText("bind " + address + ":" + std::to_string(port)));
  }
}

}  // namespace

ScriptedFtpServer::ScriptedFtpServer(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error(ErrnoText("socket"));
  }
  Descriptor listener(fd);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      listen(fd, 8) != 0) {
    throw std::runtime_error(ErrnoText("listen on " + address + ":" + std::to_string(port)));
  }
  Init(listener.Release());
}

ScriptedFtpServer::ScriptedFtpServer(int listeningFd) { Init(listeningFd); }

void ScriptedFtpServer::Init(int listeningFd) {
  Listener_ = listeningFd;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(Listener_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    const std::string message = ErrnoText("getsockname");
    CloseFd(Listener_);
    throw std::runtime_error(message);
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  Address_ = text;
  Port_ = ntohs(local.sin_port);
  // The listener is polled before accept, so a connection that vanished in between cannot block it.
  fcntl(Listener_, F_SETFL, fcntl(Listener_, F_GETFL) | O_NONBLOCK);
  Wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (Wake_ < 0) {
    const std::string message = ErrnoText("eventfd");
    CloseFd(Listener_);
    throw std::runtime_error(message);
  }
}

ScriptedFtpServer::~ScriptedFtpServer() {
  Stop_ = true;
  const uint64_t one = 1;
  if (write(Wake_, &one, sizeof one) < 0) {
    // The counter cannot overflow with one write; nothing else can go wrong here.
  }
  if (Thread_.joinable()) {
    Thread_.join();
  }
  CloseAll();
  CloseFd(Wake_);
}

ScriptedFtpServer& ScriptedFtpServer::SetBounds(const ScriptBounds& bounds) {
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

ScriptedFtpServer& ScriptedFtpServer::Send(std::string bytes, Pieces pieces) {
  return Add("Send", [this, bytes = std::move(bytes), pieces] {
    if (Control_ < 0) {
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
          Record("!! unterminated: " + line);
        }
        throw StepFailure("the client closed the control connection");
      case ReadResult::TimedOut:
        throw StepFailure("no command line within " + Ms(Bounds_.stepMs));
    }
  });
}

ScriptedFtpServer& ScriptedFtpServer::Expect(std::string command) {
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
        if (IsPortLine(*line)) {
          portLine = *line;
          break;
        }
      }
    }
    if (portLine.empty()) {
      throw StepFailure("no PORT line received");
    }
    std::string address;
    int port = 0;
    if (!ParsePortLine(portLine, address, port)) {
      throw StepFailure("cannot read the address of \"" + portLine + "\"");
    }
    const std::string from = options.from.empty() ? Address_ : options.from;
    const std::string what = "connect to " + address + ":" + std::to_string(port) + " from " + from;
    TestSocket data = NewClientSocket();
    if (const int error = data.BindTo(from); error != 0) {
      throw StepFailure("bind " + from + ": " + std::strerror(error));
    }
    // The wait is the server's own, so that the owner's stop ends it.
    if (const int started = data.StartConnect(address, port);
        started != 0 && started != EINPROGRESS) {
      throw StepFailure(what + ": " + std::strerror(started));
    }
    if (!WaitFor(data.Fd(), POLLOUT, After(Bounds_.stepMs))) {
      throw StepFailure(what + ": no answer within " + Ms(Bounds_.stepMs));
    }
    if (const int error = data.ConnectResult(); error != 0) {
      throw StepFailure(what + ": " + std::strerror(error));
    }
    SetNoDelay(data.Fd());
    SendAll(data.Fd(), bytes, options.pieces);
    FinishData(data.Release(), options);
  });
}

ScriptedFtpServer& ScriptedFtpServer::PassiveListen(PassiveFormat format) {
  return Add("PassiveListen", [this, format = std::move(format)] {
    if (Control_ < 0) {
      throw StepFailure("the control connection is closed");
    }
    CloseFd(PassiveListener_);
    Descriptor listener(NewSocket());
    BindTo(listener.Get(), Address_, 0);
    if (listen(listener.Get(), 4) != 0) {
      throw StepFailure(ErrnoText("listen"));
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&local), &length);
    const int port = ntohs(local.sin_port);
    PassiveListener_ = listener.Release();
    std::string line;
    if (format) {
      line = format(Address_, port);
    } else {
      line = "227 Entering Passive Mode (" + PortFields(Address_, port) + ")\r\n";
    }
    SendAll(Control_, line, Pieces());
  });
}

ScriptedFtpServer& ScriptedFtpServer::DataAccept(std::string bytes, DataOptions options) {
  return Add("DataAccept", [this, bytes = std::move(bytes), options = std::move(options)] {
    if (PassiveListener_ < 0) {
      throw StepFailure("no passive listener (PassiveListen must come first)");
    }
    if (!WaitFor(PassiveListener_, POLLIN, After(Bounds_.acceptMs))) {
      throw StepFailure("no data connection within " + Ms(Bounds_.acceptMs));
    }
    const int fd = accept4(PassiveListener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      throw StepFailure(ErrnoText("accept"));
    }
    Descriptor data(fd);
    SetNoDelay(fd);
    SendAll(fd, bytes, options.pieces);
    FinishData(data.Release(), options);
  });
}

ScriptedFtpServer& ScriptedFtpServer::DataClose(bool reset) {
  return Add("DataClose", [this, reset] {
    for (int& fd : KeptData_) {
      if (reset) {
        ResetSoon(fd);
      }
      CloseFd(fd);
    }
    KeptData_.clear();
  });
}

ScriptedFtpServer& ScriptedFtpServer::Pause(int ms) {
  return Add("Pause", [this, ms] { Sleep(ms * 1000); });
}

ScriptedFtpServer& ScriptedFtpServer::CloseControl() {
  return Add("CloseControl", [this] { EndControl(false); });
}

ScriptedFtpServer& ScriptedFtpServer::ResetControl() {
  return Add("ResetControl", [this] { EndControl(true); });
}

ScriptedFtpServer& ScriptedFtpServer::ExpectClose() {
  return Add("ExpectClose", [this] { RecordUntilClosed(After(Bounds_.stepMs), true); });
}

ScriptedFtpServer& ScriptedFtpServer::Flood(std::string piece, std::size_t totalBytes) {
  if (piece.empty()) {
    throw std::logic_error("ScriptedFtpServer: a flood of empty pieces");
  }
  return Add("Flood", [this, piece = std::move(piece), totalBytes] {
    if (Control_ < 0) {
      throw StepFailure("the control connection is closed");
    }
    std::size_t sent = 0;
    std::size_t offset = 0;
    while (sent < totalBytes) {
      const std::size_t size = std::min(piece.size() - offset, totalBytes - sent);
      const ssize_t n = send(Control_, piece.data() + offset, size, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        offset = (offset + static_cast<std::size_t>(n)) % piece.size();
      } else if (errno == EPIPE || errno == ECONNRESET) {
        // The client has given up on the flood, which is what the flood is for.
        return;
      } else if (errno == EAGAIN || errno == EINTR) {
        if (!WaitFor(Control_, POLLOUT, After(Bounds_.stepMs))) {
          throw StepFailure("the client read nothing for " + Ms(Bounds_.stepMs));
        }
      } else {
        throw StepFailure(ErrnoText("send"));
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
  CutStep_ = step;
  CutKind_ = kind;
  return *this;
}

void ScriptedFtpServer::Start() {
  if (Started_) {
    throw std::logic_error("ScriptedFtpServer: started twice");
  }
  if (CutArmed_ && CutStep_ > Steps_.size()) {
    throw std::logic_error("ScriptedFtpServer: cut after step " + std::to_string(CutStep_) +
                           " of " + std::to_string(Steps_.size()));
  }
  Started_ = true;
  Thread_ = std::thread([this] { Run(); });
}

void ScriptedFtpServer::Run() {
  std::size_t current = 0;
  try {
    try {
      if (!WaitFor(Listener_, POLLIN, After(Bounds_.acceptMs))) {
        throw StepFailure("no client connected within " + Ms(Bounds_.acceptMs));
      }
      Control_ = accept4(Listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (Control_ < 0) {
        throw StepFailure(ErrnoText("accept"));
      }
      // One control connection per script: a second connection attempt is refused, not queued.
      CloseFd(Listener_);
      ControlReadable_ = true;
      SetNoDelay(Control_);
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
    RecordUntilClosed(After(Bounds_.drainMs), false);
  } catch (const Stopped&) {
    // The owner gave up on the script; what was recorded stays.
  } catch (const std::exception& error) {
    Fail(std::string("unexpected: ") + error.what());
  }
  CloseAll();
  std::lock_guard<std::mutex> lock(Mutex_);
  Finished_ = true;
  Done_.notify_all();
}

void ScriptedFtpServer::Fail(const std::string& message) {
  std::lock_guard<std::mutex> lock(Mutex_);
  Transcript_.push_back("!! " + message);
  Errors_.push_back("!! " + message);
}

void ScriptedFtpServer::Record(std::string line) {
  std::lock_guard<std::mutex> lock(Mutex_);
  Transcript_.push_back(std::move(line));
}

bool ScriptedFtpServer::WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (Stop_) {
      throw Stopped{};
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fds[2] = {{fd, events, 0}, {Wake_, POLLIN, 0}};
    const int ready = poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);
    if (ready < 0 && errno != EINTR) {
      throw StepFailure(ErrnoText("poll"));
    }
    if (Stop_ || (ready > 0 && fds[1].revents != 0)) {
      throw Stopped{};
    }
    if (ready > 0 && fds[0].revents != 0) {
      return true;
    }
    if (ready == 0 && left <= 0) {
      return false;
    }
  }
}

void ScriptedFtpServer::Sleep(int microseconds) {
  const timespec span{microseconds / 1000000, (microseconds % 1000000) * 1000L};
  pollfd wake{Wake_, POLLIN, 0};
  if (ppoll(&wake, 1, &span, nullptr) > 0 || Stop_) {
    throw Stopped{};
  }
}

ScriptedFtpServer::ReadResult ScriptedFtpServer::ReadLine(Clock::time_point deadline,
                                                          std::string& line) {
  for (;;) {
    const std::size_t end = Pending_.find('\n');
    if (end != std::string::npos) {
      line = Pending_.substr(0, end);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      Pending_.erase(0, end + 1);
      return ReadResult::Line;
    }
    if (!ControlReadable_) {
      line = std::exchange(Pending_, std::string());
      return ReadResult::Closed;
    }
    if (!WaitFor(Control_, POLLIN, deadline)) {
      return ReadResult::TimedOut;
    }
    char buffer[65536];
    const ssize_t received = recv(Control_, buffer, sizeof buffer, 0);
    if (received > 0) {
      Pending_.append(buffer, static_cast<std::size_t>(received));
    } else if (received == 0 || (errno != EAGAIN && errno != EINTR)) {
      // The end of the stream or a reset: either way the client is gone.
      ControlReadable_ = false;
    }
  }
}

void ScriptedFtpServer::SendAll(int fd, const std::string& bytes, const Pieces& pieces) {
  const std::size_t piece = pieces.size == 0 ? bytes.size() : pieces.size;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t end = std::min(bytes.size(), offset + piece);
    while (offset < end) {
      const ssize_t sent = send(fd, bytes.data() + offset, end - offset, MSG_NOSIGNAL);
      if (sent > 0) {
        offset += static_cast<std::size_t>(sent);
      } else if (errno == EAGAIN || errno == EINTR) {
        if (!WaitFor(fd, POLLOUT, After(Bounds_.stepMs))) {
          throw StepFailure("the client read nothing for " + Ms(Bounds_.stepMs));
        }
      } else {
        throw StepFailure(ErrnoText("send"));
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
        if (mustClose) {
          throw StepFailure("the client kept the control connection open");
        }
        return;
    }
  }
}

void ScriptedFtpServer::FinishData(int fd, const DataOptions& options) {
  if (options.keepOpen) {
    KeptData_.push_back(fd);
    return;
  }
  if (options.reset) {
    ResetSoon(fd);
  }
  close(fd);
}

void ScriptedFtpServer::MakeCut() {
  const bool reset = CutKind_ == CutKind::ControlReset || CutKind_ == CutKind::DataReset;
  const bool control = CutKind_ == CutKind::ControlClose || CutKind_ == CutKind::ControlReset;
  if (!control && KeptData_.empty()) {
    throw StepFailure("cut: no data connection is open");
  }
  // The data connections go first, so that a client which notices the control connection's end
  // finds no data connection of the server's still open.
  for (int& fd : KeptData_) {
    if (reset) {
      ResetSoon(fd);
    }
    CloseFd(fd);
  }
  KeptData_.clear();
  if (control) {
    EndControl(reset);
  }
}

void ScriptedFtpServer::EndControl(bool reset) {
  if (Control_ < 0) {
    throw StepFailure("the control connection is closed");
  }
  if (reset) {
    ResetSoon(Control_);
    CloseFd(Control_);
    ControlReadable_ = false;
  } else {
    // Only the sending side: a close with unread lines in the receive queue would reset the
    // connection instead of ending it, and the lines the client still sends are recorded.
    shutdown(Control_, SHUT_WR);
  }
}

void ScriptedFtpServer::ResetSoon(int fd) {
  // A reset drops what the kernel has not yet sent; waiting until the client has acknowledged every
  // byte makes the bytes before the reset arrive whole, whatever the scheduling.
  const auto deadline = After(Bounds_.stepMs);
  int unsent = 0;
  while (ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0 && Clock::now() < deadline) {
    Sleep(1000);
  }
  SetResetOnClose(fd);
}

void ScriptedFtpServer::CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

void ScriptedFtpServer::CloseAll() {
  CloseFd(Listener_);
  CloseFd(Control_);
  CloseFd(PassiveListener_);
  for (int& fd : KeptData_) {
    CloseFd(fd);
  }
  KeptData_.clear();
}

void ScriptedFtpServer::WaitDone() {
  if (!Started_) {
    std::lock_guard<std::mutex> lock(Mutex_);
    if (!Finished_) {
      Finished_ = true;
      Transcript_.push_back("!! the script was never started");
      Errors_.push_back("!! the script was never started");
    }
    return;
  }
  const int bound = Bounds_.drainMs + kTranscriptSlackMs;
  bool finished = false;
  {
    std::unique_lock<std::mutex> lock(Mutex_);
    finished = Done_.wait_for(lock, std::chrono::milliseconds(bound), [this] { return Finished_; });
  }
  if (!finished) {
    Stop_ = true;
    const uint64_t one = 1;
    if (write(Wake_, &one, sizeof one) < 0) {
      // See the destructor.
    }
  }
  if (Thread_.joinable()) {
    Thread_.join();
  }
  if (!finished) {
    Fail("the script was still running after " + Ms(bound));
  }
}

std::vector<std::string> ScriptedFtpServer::Transcript() {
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
