// A transfer aborted from another thread at every step it takes, in both modes, a thousand times:
// every abort must take effect, and every one must look the same to the caller (see
// TIdFTP::AbortTransfer): the transfer returns normally, TransferAbortedByCaller() is true, the
// destination holds at most the bytes sent, and the control connection stays in step.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/ExceptionCheck.h"
#include "support/LeakCheckedTest.h"
#include "support/LoopbackAddress.h"
#include "support/PortLine.h"
#include "support/TestLabels.h"
#include "support/TestSocket.h"
#include "varnel/ftp/IdFTP.h"
#include "varnel/runtime/MemoryStream.h"

namespace varnel {
namespace {

using test::Raised;
using TSocket = socketapi::TSocket;
using Clock = std::chrono::steady_clock;

// What the server sends on every data connection; it then keeps the connection open and silent,
// so that only the client's abort can end a transfer.
const std::string kFirstPart = "first part";
// Bound on every wait of the client and the server, so that an abort that is lost fails its
// round after this instead of hanging the test.
constexpr int32_t kBoundMs = 5000;
// The longest a round may take: an abort that only a bound ended (the data connection's silence,
// say) was lost, though the transfer then ends as aborted too. Well short of the bounds, yet past
// the 1 s after which a peer's kernel sends again a connection request that a listener shut down
// by the abort let fall (seen once in some 4,000 rounds under the sanitizers: 1,009 ms).
constexpr auto kRoundMs = std::chrono::milliseconds(2500);

// A peer that plays an FTP server for many transfers on one control connection, answering what
// comes as a server does, whatever step the client's transfer was aborted at:
//   PORT: 200. PASV: 227, for a new passive listener.
//   retr: active, connects from its own address and sends 150, or 425 when the connection is
//     refused; passive, sends 150 and waits for the client's connection or its ABOR. On the data
//     connection: kFirstPart, then nothing until ABOR.
//   ABOR: 426 and 226 while a transfer is under way (or awaited), 225 otherwise.
//   CWD: 250. Quit ends the session. Anything else is recorded as an error and answered 500.
class ServerForAborts {
 public:
  ServerForAborts() : Address_(test::ClaimLoopbackPort(0, Listener_)) {
    Port_ = test::BoundPort(Listener_);
    Thread_ = std::thread([this] { Run(); });
  }
  ~ServerForAborts() {
    Stop_ = true;
    if (Thread_.joinable()) Thread_.join();
    EndTransfer();
    Close(PassiveListener_);
    Close(Control_);
    Close(Listener_);
  }
  ServerForAborts(const ServerForAborts&) = delete;
  ServerForAborts& operator=(const ServerForAborts&) = delete;

  const std::string& Address() const { return Address_; }
  int Port() const { return Port_; }
  // Waits for the session to end (the client's Quit, its close, or a bound), then gives the errors
  // met, one a line; empty when there were none.
  std::string Errors() {
    if (Thread_.joinable()) Thread_.join();
    return Errors_;
  }
  // How many ABOR lines came while a transfer was under way, and while none was; once Errors has
  // been asked.
  int AbortsOfTransfers() const { return AbortsOfTransfers_; }
  int AbortsOfNothing() const { return AbortsOfNothing_; }

 private:
  enum class TState { Idle, AwaitingPassive, Transferring };

  static void Close(TSocket& socket) {
    if (socket != socketapi::kNoSocket) socketapi::Close(socket);
    socket = socketapi::kNoSocket;
  }

  void Fail(const std::string& what) { Errors_ += what + "\n"; }

  void Reply(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      const long n = socketapi::Send(Control_, text.data() + sent, text.size() - sent);
      if (n <= 0) {
        Fail("reply not sent: " + text);
        return;
      }
      sent += static_cast<size_t>(n);
    }
  }

  // Polls `socket` for input for at most `ms`.
  static bool Readable(TSocket socket, int ms) {
    socketapi::TPollEntry entry{socket, socketapi::kPollIn, 0};
    return socketapi::Poll(&entry, 1, ms) > 0;
  }

  void EndTransfer() {
    Data_.reset();
    Close(PassiveData_);
    State_ = TState::Idle;
  }

  void StartData(TSocket socket) {
    if (socketapi::Send(socket, kFirstPart.data(), kFirstPart.size()) !=
        static_cast<long>(kFirstPart.size())) {
      // The client may have closed its end already: its ABOR says so.
    }
    State_ = TState::Transferring;
  }

  void Retrieve() {
    EndTransfer();
    if (!Passive_) {
      auto data = std::make_unique<test::TestSocket>();
      if (data->BindTo(Address_) != 0 || data->Connect(PortAddress_, PortPort_, kBoundMs) != 0) {
        Reply("425 Can't open data connection.\r\n");
        return;
      }
      Reply("150 Opening data connection.\r\n");
      Data_ = std::move(data);
      StartData(Data_->Handle());
      return;
    }
    Reply("150 Opening data connection.\r\n");
    State_ = TState::AwaitingPassive;
  }

  void Command(const std::string& line) {
    if (test::IsPortLine(line)) {
      EndTransfer();
      Passive_ = false;
      if (!test::ParsePortLine(line, PortAddress_, PortPort_)) Fail("bad PORT: " + line);
      Reply("200 PORT command successful.\r\n");
    } else if (line == "PASV") {
      EndTransfer();
      Passive_ = true;
      Close(PassiveListener_);
      PassiveListener_ = socketapi::OpenStream();
      socketapi::TAddress address = test::MakeAddress(Address_, 0);
      if (socketapi::Bind(PassiveListener_, address) != 0 ||
          socketapi::Listen(PassiveListener_, 4) != 0) {
        Fail("no passive listener");
      }
      Reply("227 Entering Passive Mode (" +
            test::PortFields(Address_, test::BoundPort(PassiveListener_)) + ")\r\n");
    } else if (line == "retr f") {
      Retrieve();
    } else if (line == "ABOR") {
      if (State_ == TState::Idle) {
        ++AbortsOfNothing_;
        Reply("225 No transfer to ABOR.\r\n");
      } else {
        ++AbortsOfTransfers_;
        EndTransfer();
        Reply("426 Transfer aborted.\r\n226 Abort successful.\r\n");
      }
    } else if (line.rfind("CWD ", 0) == 0) {
      Reply("250 Directory changed.\r\n");
    } else if (line == "Quit") {
      Quit_ = true;
    } else {
      Fail("unexpected: " + line);
      Reply("500 Unknown command.\r\n");
    }
  }

  void Run() {
    auto quiet = Clock::now() + std::chrono::milliseconds(kBoundMs);
    while (!Stop_ && Control_ == socketapi::kNoSocket) {
      if (Clock::now() > quiet) return Fail("no client");
      if (Readable(Listener_, 50)) Control_ = socketapi::Accept(Listener_, nullptr);
    }
    Reply("220 ready\r\n");
    std::string pending;
    while (!Stop_ && !Quit_) {
      if (State_ == TState::AwaitingPassive && Readable(PassiveListener_, 0)) {
        PassiveData_ = socketapi::Accept(PassiveListener_, nullptr);
        StartData(PassiveData_);
      }
      const bool awaiting = State_ == TState::AwaitingPassive;
      socketapi::TPollEntry entries[2] = {{Control_, socketapi::kPollIn, 0},
                                          {PassiveListener_, socketapi::kPollIn, 0}};
      if (socketapi::Poll(entries, awaiting ? 2 : 1, 50) <= 0) {
        if (Clock::now() > quiet) return Fail("the client fell silent");
        continue;
      }
      if (entries[0].Revents == 0) continue;
      quiet = Clock::now() + std::chrono::milliseconds(kBoundMs);
      char buffer[4096];
      const long n = socketapi::Recv(Control_, buffer, sizeof buffer);
      if (n <= 0) return;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; !Quit_ && (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Command(line);
      }
    }
  }

  TSocket Listener_ = socketapi::kNoSocket;
  std::string Address_;
  int Port_ = 0;
  std::atomic<bool> Stop_{false};
  std::thread Thread_;

  // The server thread's alone until Errors or the destructor has joined it.
  TSocket Control_ = socketapi::kNoSocket;
  TSocket PassiveListener_ = socketapi::kNoSocket;
  TSocket PassiveData_ = socketapi::kNoSocket;
  std::unique_ptr<test::TestSocket> Data_;
  bool Passive_ = false;
  std::string PortAddress_;
  int PortPort_ = 0;
  TState State_ = TState::Idle;
  bool Quit_ = false;
  std::string Errors_;
  int AbortsOfTransfers_ = 0;
  int AbortsOfNothing_ = 0;
};

// The steps of a transfer at which the abort is made.
enum class TStep {
  // The moment another thread sees DataConnection set: lands wherever the transfer has got to.
  ChannelPublished,
  // Before "PORT" (the listener listens) or "PASV" goes out.
  BeforePortOrPasv,
  // After the PORT or PASV reply.
  AfterPortOrPasv,
  // After the data command went out.
  AfterCommand,
  // Once the data connection is made, before the data is read.
  DataConnectionMade,
  // While the data is read.
  DuringRead,
};
constexpr int kSteps = 6;

const char* NameOf(TStep step) {
  switch (step) {
    case TStep::ChannelPublished:
      return "channel published";
    case TStep::BeforePortOrPasv:
      return "before PORT/PASV";
    case TStep::AfterPortOrPasv:
      return "after PORT/PASV";
    case TStep::AfterCommand:
      return "after the data command";
    case TStep::DataConnectionMade:
      return "data connection made";
    case TStep::DuringRead:
      return "during the read";
  }
  return "?";
}

// The client, with hooks on the lines it writes and the replies it reads, which run on the
// transfer's thread.
class HookedFtp : public TIdFTP {
 public:
  std::function<void(std::string_view line)> beforeWrite;
  std::function<void(std::string_view line)> afterWrite;
  std::function<void()> afterReply;

  void WriteLine(std::string_view text) override {
    if (beforeWrite) beforeWrite(text);
    TIdFTP::WriteLine(text);
    LastWritten_ = std::string(text);
    if (afterWrite) afterWrite(text);
  }
  int16_t ReadReply(const TIdReplyCodes& allowed) override {
    const int16_t code = TIdFTP::ReadReply(allowed);
    if (afterReply) afterReply();
    return code;
  }
  const std::string& LastWritten() const { return LastWritten_; }

 private:
  std::string LastWritten_;
};

// The other thread, which calls AbortTransfer when told to: at once, with the transfer's thread
// waiting until it has (so that the abort lands at that very step), or as soon as it sees
// DataConnection set.
class Aborter {
 public:
  explicit Aborter(TIdFTP& ftp) : Ftp_(ftp), Thread_([this] { Run(); }) {}
  ~Aborter() {
    {
      const std::lock_guard<std::mutex> lock(Mutex_);
      Order_ = TOrder::End;
    }
    Changed_.notify_all();
    Thread_.join();
  }
  Aborter(const Aborter&) = delete;
  Aborter& operator=(const Aborter&) = delete;

  // Called on the transfer's thread: returns once the abort has been made.
  void AbortNow() {
    std::unique_lock<std::mutex> lock(Mutex_);
    Order_ = TOrder::Now;
    Changed_.notify_all();
    Changed_.wait(lock, [this] { return Order_ == TOrder::None; });
  }
  // Returns at once; the abort follows as soon as DataConnection is set.
  void AbortWhenPublished() {
    const std::lock_guard<std::mutex> lock(Mutex_);
    Cancelled_ = false;
    Order_ = TOrder::WhenPublished;
    Changed_.notify_all();
  }
  // Once the transfer has returned: no abort is pending any more.
  void Settle() {
    std::unique_lock<std::mutex> lock(Mutex_);
    Cancelled_ = true;
    Changed_.wait(lock, [this] { return Order_ == TOrder::None; });
  }

 private:
  enum class TOrder { None, Now, WhenPublished, End };

  void Run() {
    std::unique_lock<std::mutex> lock(Mutex_);
    while (true) {
      Changed_.wait(lock, [this] { return Order_ != TOrder::None; });
      if (Order_ == TOrder::End) return;
      if (Order_ == TOrder::WhenPublished) {
        lock.unlock();
        while (Ftp_.DataConnection() == nullptr && !Cancelled_) std::this_thread::yield();
        lock.lock();
        if (!Cancelled_) Ftp_.AbortTransfer();
      } else {
        Ftp_.AbortTransfer();
      }
      Order_ = TOrder::None;
      Changed_.notify_all();
    }
  }

  TIdFTP& Ftp_;
  std::mutex Mutex_;
  std::condition_variable Changed_;
  TOrder Order_ = TOrder::None;
  std::atomic<bool> Cancelled_{false};
  std::thread Thread_;
};

using IdFTPAbort = test::LeakCheckedTest;

// A thousand transfers, each aborted from another thread; run under ThreadSanitizer too.
VARNEL_TEST_LABELS("IdFTPAbort.*", "slow tsan");

TEST_F(IdFTPAbort, AnAbortFromAnotherThreadAtAnyStepIsNeverLost) {
  constexpr int kRounds = 1000;
  ServerForAborts server;
  HookedFtp ftp;
  ftp.SetHost(server.Address());
  ftp.SetPort(server.Port());
  ftp.SetConnectTimeout(kBoundMs);
  ftp.SetReplyTimeout(kBoundMs);
  ftp.SetTransferTimeout(kBoundMs);
  ftp.SetDataTimeout(kBoundMs);
  ftp.ConnectAndLogin(TIdFTP::kGreetingOnly);
  Aborter aborter(ftp);

  TStep step = TStep::ChannelPublished;
  bool aborted = false;
  // Aborts once per round, when the round's step is `at`.
  const auto abortAt = [&](TStep at) {
    if (step != at || aborted) return;
    aborted = true;
    aborter.AbortNow();
  };
  const auto isPortOrPasv = [](std::string_view line) {
    return test::IsPortLine(line) || line == "PASV";
  };
  ftp.beforeWrite = [&](std::string_view line) {
    if (isPortOrPasv(line)) abortAt(TStep::BeforePortOrPasv);
  };
  ftp.afterWrite = [&](std::string_view line) {
    if (line == "retr f") abortAt(TStep::AfterCommand);
  };
  ftp.afterReply = [&] {
    if (isPortOrPasv(ftp.LastWritten())) abortAt(TStep::AfterPortOrPasv);
  };
  ftp.SetOnWorkBegin([&](TIdComponent& sender, TWorkMode, int32_t) {
    if (&sender == ftp.DataConnection()) abortAt(TStep::DataConnectionMade);
  });
  ftp.SetOnWork([&](TIdComponent& sender, TWorkMode, int32_t count) {
    if (&sender == ftp.DataConnection() && count > 0) abortAt(TStep::DuringRead);
  });

  // Failures are counted and the first few told, rather than one assertion per round.
  int failures = 0;
  std::string told;
  const auto start = Clock::now();
  int rounds = 0;
  for (int round = 0; round < kRounds && failures < 5; ++round, ++rounds) {
    const bool passive = round % 2 == 1;
    step = static_cast<TStep>((round / 2) % kSteps);
    aborted = false;
    ftp.SetPassive(passive);
    if (step == TStep::ChannelPublished) aborter.AbortWhenPublished();
    TMemoryStream destination;
    const auto roundStart = Clock::now();

    const std::string outcome = Raised([&] { ftp.Retrieve("f", destination); });
    const auto roundTime = Clock::now() - roundStart;
    aborter.Settle();
    const std::string received(static_cast<const char*>(destination.Memory()),
                               static_cast<size_t>(destination.Size()));
    std::string wrong;
    if (outcome != "nothing") {
      wrong = outcome;
    } else if (!ftp.TransferAbortedByCaller()) {
      wrong = "not aborted";
    } else if (kFirstPart.compare(0, received.size(), received) != 0) {
      wrong = "received " + received;
    } else if (ftp.DataConnection() != nullptr) {
      wrong = "the data connection is left";
    } else if (roundTime > kRoundMs) {
      wrong =
          "took " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(roundTime).count()) +
          " ms";
    }
    if (!wrong.empty()) {
      ++failures;
      told += "round " + std::to_string(round) + (passive ? ", passive, " : ", active, ") +
              NameOf(step) + ": " + wrong + "\n";
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(failures, 0) << told;

  // Every reply was read: the next exchange is in step.
  EXPECT_EQ(Raised([&] { ftp.ChangeDirectory("next"); }), "nothing");
  ftp.LogOut();
  EXPECT_EQ(server.Errors(), "");
  // Most aborts cut a transfer under way (or awaited) short; those made before the data command
  // sent nothing at all.
  EXPECT_GT(server.AbortsOfTransfers(), kRounds / 3);
  std::printf("%d rounds in %lld ms; ABOR of a transfer %d times, of none %d times\n", rounds,
              static_cast<long long>(elapsed.count()), server.AbortsOfTransfers(),
              server.AbortsOfNothing());
}

// Runs `wait` while another thread interrupts the client after 200 ms; gives what the wait raised
// and how long it took.
std::pair<std::string, Clock::duration> Interrupted(TIdFTP& ftp,
                                                    const std::function<void()>& wait) {
  std::thread interrupter([&ftp] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ftp.Interrupt();
  });
  const auto start = Clock::now();
  const std::string outcome = Raised(wait);
  const Clock::duration took = Clock::now() - start;
  interrupter.join();
  return {outcome, took};
}

void Bound(TIdFTP& ftp) {
  ftp.SetConnectTimeout(kBoundMs);
  ftp.SetReplyTimeout(kBoundMs);
  ftp.SetTransferTimeout(kBoundMs);
  ftp.SetDataTimeout(kBoundMs);
}

// An interrupt from another thread ends the wait under way at once, well short of every bound,
// and leaves the control connection shut down: a greeting that never comes, and a transfer whose
// data connection has gone silent, in both modes.
TEST_F(IdFTPAbort, AnInterruptEndsTheWaitUnderWayAtOnce) {
  {
    TSocket silent = socketapi::kNoSocket;
    const std::string address = test::ClaimLoopbackPort(0, silent);
    TIdFTP ftp;
    ftp.SetHost(address);
    ftp.SetPort(test::BoundPort(silent));
    Bound(ftp);
    const auto [outcome, took] =
        Interrupted(ftp, [&ftp] { ftp.ConnectAndLogin(TIdFTP::kGreetingOnly); });
    EXPECT_EQ(outcome, "EIdConnClosedGracefully: Connection Closed Gracefully.");
    EXPECT_LT(took, kRoundMs);
    socketapi::Close(silent);
  }
  for (const bool passive : {false, true}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    ServerForAborts server;
    TIdFTP ftp;
    ftp.SetHost(server.Address());
    ftp.SetPort(server.Port());
    Bound(ftp);
    ftp.SetPassive(passive);
    ftp.ConnectAndLogin(TIdFTP::kGreetingOnly);
    TMemoryStream destination;
    const auto [outcome, took] = Interrupted(ftp, [&] { ftp.Retrieve("f", destination); });
    EXPECT_LT(took, kRoundMs) << outcome;
    // However the transfer ended, it holds no more than was sent, and the client knows it was
    // cut short: it raised, or it tells of the abort.
    EXPECT_TRUE(outcome != "nothing" || ftp.TransferAbortedByCaller()) << outcome;
    EXPECT_LE(destination.Size(), static_cast<int64_t>(kFirstPart.size()));
    EXPECT_EQ(ftp.DataConnection(), nullptr);
    const auto start = Clock::now();
    EXPECT_NE(Raised([&] { ftp.ChangeDirectory("next"); }), "nothing");
    EXPECT_LT(Clock::now() - start, kRoundMs);
  }
}

}  // namespace
}  // namespace varnel
