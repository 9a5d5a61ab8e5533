// The table of parked requests on its own: who owns a responder, and what closing it does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "records/records.h"
#include "stream_protocol/records.h"
#include "stream_protocol/stream_state.h"

namespace qm::stream_protocol {
namespace {

// take both looks up and removes under the id, so the first taker gets the responder and a repeat
// gets an empty optional, just as for id 8, which was never parked.
TEST(PendingStreams, AnIdIsTakenOutOnce) {
  PendingStreams table;
  // An empty result from insert means the request was parked. A value would be the responder
  // handed back because the table would not keep it.
  EXPECT_FALSE(table.insert(7, {}).has_value());
  EXPECT_TRUE(table.contains(7));
  EXPECT_TRUE(table.take(7).has_value());
  EXPECT_FALSE(table.take(7).has_value()) << "a second taker finds nothing";
  EXPECT_FALSE(table.take(8).has_value());
  EXPECT_EQ(table.size(), 0u);
}

TEST(PendingStreams, RacingTakersHaveOneWinnerPerId) {
  constexpr uint64_t kIds = 200;
  constexpr int kThreads = 8;
  PendingStreams table;
  for (uint64_t id = 0; id < kIds; ++id) ASSERT_FALSE(table.insert(id, {}).has_value());
  std::atomic<int> won{0};
  // The flag holds the threads back until all eight exist, so that they walk the same ids
  // together. Without it the first thread could empty the table before the last one starts.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (uint64_t id = 0; id < kIds; ++id)
        if (table.take(id)) won.fetch_add(1);
    });
  go.store(true);
  for (auto& t : threads) t.join();
  // Eight threads try 200 ids each, 1600 takes in all, and just 200 may succeed. A higher count
  // would mean that two takers got the same id.
  EXPECT_EQ(won.load(), static_cast<int>(kIds));
  EXPECT_EQ(table.size(), 0u);
}

TEST(PendingStreams, ClosingDropsEveryRequestAndRefusesNewOnes) {
  PendingStreams table;
  ASSERT_FALSE(table.insert(1, {}).has_value());
  ASSERT_FALSE(table.insert(2, {}).has_value());
  table.close();
  EXPECT_FALSE(table.take(2).has_value()) << "a late timer finds nothing to answer";
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(table.insert(3, {}).has_value()) << "a closed table hands the responder back";
}

TEST(PendingStreams, TheStateSharesItsTableAndClosesItWhenItEnds) {
  // Declared outside the block so that the table outlives the state: the checks after the block
  // see a table that was closed, not one that was freed.
  std::shared_ptr<PendingStreams> table;
  {
    StreamState state;
    EXPECT_EQ(state.next.load(), 0u);
    EXPECT_EQ(state.request_timeout, std::chrono::seconds(120));
    table = state.pending;
    ASSERT_FALSE(table->insert(0, {}).has_value());
  }
  EXPECT_EQ(table->size(), 0u);
  EXPECT_TRUE(table->insert(1, {}).has_value());
}

TEST(RangeAsk, WritesItsFieldsInOrderWithNullForNoRange) {
  // The id is the largest 64-bit unsigned value and must come out digit for digit. Written through
  // a double it would be rounded to 18446744073709551616.
  EXPECT_EQ(rec::write(RangeAsk{18446744073709551615ull, "abc", "bytes=0-99"}),
            R"({"id":18446744073709551615,"token":"abc","range":"bytes=0-99"})");
  EXPECT_EQ(rec::write(RangeAsk{0, "Z9", std::nullopt}), R"({"id":0,"token":"Z9","range":null})");
}

}  // namespace
}  // namespace qm::stream_protocol
