// The records the server sends: member names, order, nulls; the session list's order and times.
#include <gtest/gtest.h>

#include "mcp/records.h"
#include "mcp/sessions.h"
#include "support/records_testing.h"

namespace qm::mcp {
namespace {

using rec_test::expect_write;
using namespace std::chrono_literals;

// Compares serialized records with exact JSON text, then runs the session list and the idle sweep
// on hand-built tables, with no server or socket. Exact text pins member order as well as names,
// and shows that an absent optional is written as null rather than left out. The table tests pass
// their own monotonic reading in as the present, so ages are exact and nothing has to sleep.
TEST(Records, Writes) {
  expect_write(McpRequestEvent{"id-1", "{\"a\":\"\\n\"}", std::nullopt},
               R"({"id":"id-1","body":"{\"a\":\"\\n\"}","session":null})");
  expect_write(McpRequestEvent{"id-2", "", "s"}, R"({"id":"id-2","body":"","session":"s"})");
  expect_write(McpServerInfo{}, R"({"port":null,"token":null,"available":true})");
  expect_write(McpServerInfo{43123, "t", true}, R"({"port":43123,"token":"t","available":true})");
  expect_write(McpSessionInfo{"s", std::nullopt, std::nullopt, 5, 6, false, 0},
               R"({"id":"s","client":null,"version":null,"connectedAt":5,"lastSeenAt":6,"live":false,"calls":0})");
  expect_write(ConnectionFile{65535, "tok"}, R"({"port":65535,"token":"tok"})");
}

TEST(SessionList, NewestFirstWithLastSeenFromTheMonotonicClock) {
  auto now = SteadyClock::now();
  SessionMap sessions;
  sessions["a"] = {std::string("one"), std::nullopt, now - 1500ms, 1000, 0, 0};
  sessions["b"] = {std::nullopt, std::string("2"), now, 3000, 4, 2};
  sessions["c"] = {std::nullopt, std::nullopt, now - 250ms, 2000, 1, 0};
  // Last seen is the wall time passed in less the session's age: b has age 0 and gives 10000, c
  // 250 ms and 9750, a 1500 ms and 8500.
  auto list = session_list(sessions, 10'000, now);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "b");
  EXPECT_EQ(list[1].id, "c");
  EXPECT_EQ(list[2].id, "a");
  EXPECT_EQ(list[0].last_seen_at, 10'000u);
  EXPECT_EQ(list[1].last_seen_at, 9'750u);
  EXPECT_EQ(list[2].last_seen_at, 8'500u);
  EXPECT_TRUE(list[0].live);
  EXPECT_FALSE(list[1].live);
  EXPECT_EQ(list[0].calls, 4u);
  // A wall clock that reads less than the time since last seen gives 0, never a wrapped number.
  EXPECT_EQ(session_list(sessions, 1000, now)[2].last_seen_at, 0u);
}

TEST(SessionList, EqualStartsKeepTheirTableOrder) {
  auto now = SteadyClock::now();
  SessionMap sessions;
  // The three start times are equal, so sorting by start must leave the table's own order alone.
  for (const char* id : {"x", "y", "z"}) sessions[id] = {std::nullopt, std::nullopt, now, 7, 0, 0};
  auto list = session_list(sessions, 7, now);
  EXPECT_EQ(list[0].id, "x");
  EXPECT_EQ(list[1].id, "y");
  EXPECT_EQ(list[2].id, "z");
}

TEST(Sweep, DropsOnlyIdleSessionsWithoutStreams) {
  auto now = SteadyClock::now();
  SessionMap sessions;
  sessions["old"] = {std::nullopt, std::nullopt, now - 600s, 1, 0, 0};
  sessions["older-but-streaming"] = {std::nullopt, std::nullopt, now - 3600s, 1, 0, 1};
  // The limit itself counts as idle: exactly 600 s is dropped, 599 s stays.
  sessions["recent"] = {std::nullopt, std::nullopt, now - 599s, 1, 0, 0};
  EXPECT_EQ(prune_idle_mcp_sessions(sessions, now, 600s), 1u);
  EXPECT_EQ(sessions.count("old"), 0u);
  EXPECT_EQ(sessions.size(), 2u);
}

}  // namespace
}  // namespace qm::mcp
