/*
 * Checks the queue that carries work from other threads to the main loop, and the registry that
 * holds one shared object per type. Posted tasks run inside `drain`, which takes the batch waiting
 * when it starts, and the callback given to the constructor announces a new batch. The registry
 * keeps the first object of a type and remembers the order in which types were added.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "shell/main_queue.h"
#include "shell/state.h"

namespace qm::shell {
namespace {

TEST(MainQueue, RunsTasksFromManyThreadsInPostingOrderPerThread) {
  int wakes = 0;
  MainQueue queue([&] { ++wakes; });
  // Tasks run only in `drain` on this thread, so no lock is needed.
  std::vector<std::pair<int, int>> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) queue.post([&seen, t, i] { seen.emplace_back(t, i); });
    });
  for (auto& th : threads) th.join();
  while (!queue.empty()) queue.drain();
  ASSERT_EQ(seen.size(), 800u);
  std::vector<int> next(4, 0);
  // Threads may interleave, but each one's numbers must count from 0 to 199 without a gap.
  for (auto [t, i] : seen) EXPECT_EQ(i, next[t]++) << "thread " << t;
  EXPECT_GE(wakes, 1);
}

TEST(MainQueue, TaskPostedWhileDrainingRunsInTheNextDrainAndWakesAgain) {
  int wakes = 0;
  MainQueue queue([&] { ++wakes; });
  std::vector<int> order;
  queue.post([&] {
    order.push_back(1);
    queue.post([&] { order.push_back(3); });
  });
  queue.post([&] { order.push_back(2); });
  EXPECT_EQ(wakes, 1);  // one wake per batch
  EXPECT_EQ(queue.drain(), 2u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // Task 3 was posted after the batch was taken, so it needs a wake of its own.
  EXPECT_EQ(wakes, 2);
  queue.drain();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainQueue, ATaskThatThrowsIsReportedAndTheRestStillRun) {
  log::Capture capture;
  MainQueue queue([] {});
  bool after = false;
  queue.post([] { throw std::runtime_error("boom"); });
  queue.post([&] { after = true; });
  queue.drain();
  EXPECT_TRUE(after);
  EXPECT_TRUE(capture.contains("panic at unknown: boom"));
}

struct Alpha {
  int value = 1;
};
struct Beta {};

TEST(StateRegistry, OneObjectPerTypeFoundByType) {
  StateRegistry states;
  EXPECT_EQ(states.get<Alpha>(), nullptr);
  auto first = std::make_shared<Alpha>();
  first->value = 7;
  EXPECT_TRUE(states.manage(first));
  EXPECT_FALSE(states.manage(std::make_shared<Alpha>()));  // the first stays
  EXPECT_TRUE(states.manage(std::make_shared<Beta>()));
  EXPECT_EQ(states.get<Alpha>()->value, 7);
  EXPECT_EQ(states.shared<Alpha>(), first);
  ASSERT_EQ(states.order().size(), 2u);
  EXPECT_EQ(states.order()[0], typeid(Alpha).name());
  EXPECT_EQ(states.order()[1], typeid(Beta).name());
}

}  // namespace
}  // namespace qm::shell
