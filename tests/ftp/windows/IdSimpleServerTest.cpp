// An abort of an accept wait from another thread, on Windows, where neither shutting the
// listening socket down nor cancelling its calls wakes the system's wait.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "support/TestLabels.h"
#include "support/TestSocket.h"
#include "varnel/ftp/IdSimpleServer.h"

namespace varnel {
namespace {

// The abort comes after a pause.
VARNEL_TEST_LABELS("WindowsIdSimpleServer.*", "slow");

// An accept wait still going after this was never told of the abort.
constexpr auto kBound = std::chrono::seconds(10);

// With no bound on the whole wait and one unbounded readiness check, the abort is all that can
// end it: the listener is aborted as a transfer abort does it, the flag first, then its socket
// interrupted.
TEST(WindowsIdSimpleServer, AnAbortEndsAnAcceptWaitWithNoTimeout) {
  TIdSimpleServer listener;
  listener.SetBoundIP("127.0.0.1");
  listener.SetAcceptTimeout(kNoTimeout);
  listener.SetAcceptWait(-1);
  listener.BeginListening();
  const int32_t port = listener.SocketHandle().Port();
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> accepted = done->get_future();
  std::thread waiter([done, &listener] {
    try {
      done->set_value(listener.AcceptConnection());
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  listener.AbortAccept();
  listener.SocketHandle().Interrupt();
  const bool ended = accepted.wait_for(kBound) == std::future_status::ready;
  // A wait that did not end is released by a connection, so that the thread can be joined.
  if (!ended) test::ConnectError("127.0.0.1", port, 10000);
  waiter.join();
  ASSERT_TRUE(ended) << "the accept wait did not see the abort";
  EXPECT_FALSE(accepted.get());
}

}  // namespace
}  // namespace varnel
