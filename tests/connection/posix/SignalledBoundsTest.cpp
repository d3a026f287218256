// The bounds of a connection while a periodic signal keeps interrupting its waits, as a profiler's
// SIGPROF or a program's own interval timer does: each wait that a signal cuts short goes on with
// what is left of its bound, not with the whole bound again, so every bound still ends in time.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "support/ExceptionCheck.h"
#include "support/LeakCheckedTest.h"
#include "support/LoopbackPeer.h"
#include "support/TestLabels.h"
#include "support/UnansweredAddress.h"
#include "varnel/connection/IdTCPConnection.h"
#include "varnel/net/IdTCPClient.h"
#include "varnel/runtime/StringStream.h"

namespace varnel {
namespace {

using test::LoopbackLink;
using test::Raised;
using Clock = std::chrono::steady_clock;

constexpr int kIntervalMs = 50;
// The timer stops itself after this many signals (3 s), so that a wait which starts its bound
// afresh after every signal still ends and the test reports it instead of hanging.
constexpr int kMaxSignals = 60;

std::atomic<int> gSignals{0};

void Disarm() {
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
}

void CountSignal(int) {
  if (gSignals.fetch_add(1) + 1 >= kMaxSignals) Disarm();
}

// SIGALRM every 50 ms, with a handler installed without SA_RESTART, so that every blocking call
// the signal meets fails with EINTR; the old handler and timer come back with the object.
class PeriodicSignal {
 public:
  PeriodicSignal() {
    gSignals = 0;
    struct sigaction action {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, &Saved_);
    const itimerval every{{0, kIntervalMs * 1000}, {0, kIntervalMs * 1000}};
    setitimer(ITIMER_REAL, &every, &SavedTimer_);
  }
  ~PeriodicSignal() {
    Disarm();
    sigaction(SIGALRM, &Saved_, nullptr);
    setitimer(ITIMER_REAL, &SavedTimer_, nullptr);
  }
  PeriodicSignal(const PeriodicSignal&) = delete;
  PeriodicSignal& operator=(const PeriodicSignal&) = delete;

 private:
  struct sigaction Saved_ {};
  itimerval SavedTimer_{};
};

using IdTCPConnectionSignalledBounds = test::LeakCheckedTest;

// Each case waits out a bound of 300 ms.
VARNEL_TEST_LABELS("IdTCPConnectionSignalledBounds.*", "slow");

TEST_F(IdTCPConnectionSignalledBounds, EveryBoundEndsInTimeUnderAPeriodicSignal) {
  struct Case {
    const char* name;
    // Sets a bound of 300 ms and waits on a peer that never answers; gives the outcome.
    std::function<std::string()> wait;
    std::string outcome;
  };
  const Case cases[] = {
      {"ReadLine with a timeout",
       [] {
         LoopbackLink link;
         const std::string line = link.client.ReadLine("", 300);
         return "line \"" + line + "\", timed out " + (link.client.LineTimedOut() ? "yes" : "no");
       },
       "line \"\", timed out yes"},
      {"ReplyTimeout",
       [] {
         LoopbackLink link;
         link.client.SetReplyTimeout(300);
         return Raised([&] { link.client.ReadReply(); });
       },
       "EIdReadTimeout: Read timed out."},
      {"ReadTimeout",
       [] {
         LoopbackLink link;
         link.client.SetReadTimeout(300);
         TStringStream received;
         return Raised([&] { link.client.ReadToStream(received, -1, true); });
       },
       "EIdReadTimeout: Read timed out."},
      {"ConnectTimeout",
       [] {
         const test::UnansweredAddress nobody(0);
         TIdTCPClient client;
         client.SetHost(nobody.Address());
         client.SetPort(nobody.Port());
         client.SetConnectTimeout(300);
         return Raised([&] { client.OpenConnection(); });
       },
       "EIdSocketError(10060): Socket Error # 10060\r\nConnection timed out."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string outcome;
    int64_t elapsed = 0;
    int signals = 0;
    {
      const PeriodicSignal signal;
      const Clock::time_point start = Clock::now();
      outcome = c.wait();
      elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      signals = gSignals;
    }
    EXPECT_EQ(outcome, c.outcome);
    // The signal came often during the wait, so the wait was interrupted again and again.
    EXPECT_GE(signals, 4);
    EXPECT_GE(elapsed, 250);
    // A fault check with room to spare, not a measure of speed: a bound restarted by every signal
    // lasts as long as the signals do (3 s), and more.
    EXPECT_LT(elapsed, 2000) << "the bound was restarted by the signal";
  }
}

}  // namespace
}  // namespace varnel
