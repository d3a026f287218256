// The team that runs a job's parts beside the caller: every part once, all of them done when Run
// returns, job after job, with any number of helpers. Real threads; these run under
// ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TestLabels.h"
#include "varnel/runtime/WorkTeam.h"

namespace varnel {
namespace {

VARNEL_TEST_LABELS("WorkTeam.*", "tsan");

TEST(WorkTeam, RunsEveryPartOnceAndReturnsWhenAllAreDone) {
  for (const int32_t helpers : {0, 1, 3, 7}) {
    SCOPED_TRACE(std::to_string(helpers) + " helpers");
    TWorkTeam team(helpers);
    EXPECT_EQ(team.Size(), helpers + 1);
    // Job after job, with more parts than threads, fewer, one and none.
    for (int32_t job = 0; job < 200; ++job) {
      const int32_t parts = job % 11;
      std::vector<std::atomic<int32_t>> runs(static_cast<size_t>(parts));
      std::atomic<int32_t> finished{0};
      team.Run(parts, [&](int32_t part) {
        // A slow part now and then, so that Run has to wait for a part still under way.
        if (part == job % 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
        runs[static_cast<size_t>(part)].fetch_add(1);
        finished.fetch_add(1);
      });
      ASSERT_EQ(finished.load(), parts) << "job " << job;
      for (int32_t part = 0; part < parts; ++part) {
        ASSERT_EQ(runs[static_cast<size_t>(part)].load(), 1) << "job " << job << " part " << part;
      }
    }
  }
}

TEST(WorkTeam, SharesTheWorkOutAmongItsThreads) {
  TWorkTeam team(3);
  std::mutex lock;
  std::set<std::thread::id> threads;
  // Each part waits until four have started, which only four threads at once can do: a team
  // that left the parts to the caller alone would never get past the first.
  std::atomic<int32_t> started{0};
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  team.Run(4, [&](int32_t) {
    started.fetch_add(1);
    while (started.load() < 4 && std::chrono::steady_clock::now() < bound) {
      std::this_thread::yield();
    }
    const std::lock_guard<std::mutex> guard(lock);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(started.load(), 4);
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u);
}

}  // namespace
}  // namespace varnel
