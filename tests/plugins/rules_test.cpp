// The bridge's socket-free rules: records, envelope, pairing code, token check, poll wait, hello,
// events body and the session table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugins/bridge.h"

namespace qm::plugins {
namespace {

using namespace std::chrono_literals;

// Whole JSON texts are compared, not parsed values, so a reordered field or a null field left out
// of the output would fail here.
TEST(PluginRecords, FieldsInOrderWithNulls) {
  EXPECT_EQ(rec::write(PluginBridgeInfo{}), R"({"port":null,"token":null,"pairing":null,"available":true})");
  // The pairing text joins the port and the token after a fixed prefix: 4242 and "ab" give
  // QMS1-4242-ab.
  EXPECT_EQ(rec::write(bridge_info_of(4242, std::string("ab"))),
            R"({"port":4242,"token":"ab","pairing":"QMS1-4242-ab","available":true})");
  // Pairing needs both.
  EXPECT_EQ(rec::write(bridge_info_of(std::nullopt, std::string("ab"))),
            R"({"port":null,"token":"ab","pairing":null,"available":true})");
  EXPECT_EQ(rec::write(PluginSessionInfo{"s", std::nullopt, "doc", 5, 6, true, 7}),
            R"({"id":"s","plugin":null,"document":"doc","connectedAt":5,"lastSeenAt":6,"live":true,"calls":7})");
  EXPECT_EQ(rec::write(RequestEvent{"i", "{}", "s"}), R"({"id":"i","body":"{}","session":"s"})");
}

TEST(PluginRules, ErrorEnvelopeIsCompactAndSorted) {
  // Keys come out in alphabetical order, "error" before "ok" and "code" before "message", with no
  // spaces, and the quotes inside the message are escaped.
  EXPECT_EQ(plugin_error_body("no_session", "say \"hello\" first"),
            R"({"error":{"code":"no_session","message":"say \"hello\" first"},"ok":false})");
}

TEST(PluginRules, CompactUuidIs32LowerHex) {
  auto a = compact_uuid();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Without its hyphens a UUID has 8 + 4 digits before the version digit, so index 12 must hold
  // the 4 of a random UUID.
  EXPECT_EQ(a[12], '4');
  EXPECT_NE(a, compact_uuid());
}

TEST(PluginRules, TokenCheck) {
  const std::optional<std::string> token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::optional<std::string_view> header;
    bool ok;
  };
  // The scheme word is case-sensitive and needs a space after it, while extra blanks around the
  // token are ignored. The token must match exactly: one character fewer, one more, or a last
  // letter in the other case fails. The literal with \x01 is split in two because a hex escape
  // would otherwise swallow the hex digits that follow it.
  const std::vector<Case> cases = {
      {"Bearer 0123456789abcdef0123456789abcdef", true},
      {"Bearer   0123456789abcdef0123456789abcdef \t", true},
      {std::nullopt, false},
      {"", false},
      {"bearer 0123456789abcdef0123456789abcdef", false},
      {"Bearer0123456789abcdef0123456789abcdef", false},
      {"Bearer 0123456789abcdef0123456789abcde", false},
      {"Bearer 0123456789abcdef0123456789abcdef0", false},
      {"Bearer 0123456789abcdef0123456789abcdeF", false},
      {"Bearer ", false},
      {"Bearer 0123456789abcdef\x01" "0123456789abcdef", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plugin_token_matches(c.header, token), c.ok) << c.header.value_or("<none>");
  // While the bridge has no token, no header can match.
  EXPECT_FALSE(plugin_token_matches("Bearer x", std::nullopt));
}

TEST(PluginRules, LongPollWait) {
  struct Case {
    std::string_view query;
    std::chrono::milliseconds wait;
  };
  // A missing or unreadable value gives the default of 20 s, and a readable one above 30 s is cut
  // to 30 s, so 60000 becomes 30000. A number too big to parse counts as unreadable and gives 20
  // s, not 30 s. The first "wait" wins, and the key is compared whole and without unescaping.
  const std::vector<Case> cases = {
      {"", 20'000ms},          {"wait=0", 0ms},         {"wait=1500", 1500ms},     {"x=1&wait=250", 250ms},
      {"wait=abc", 20'000ms},  {"wait=", 20'000ms},     {"wait=60000", 30'000ms},  {"wait=30000", 30'000ms},
      {"wait=-5", 20'000ms},   {"wait=5ms", 20'000ms},  {"wait=1&wait=2", 1ms},     {"wait=99999999999999999999999", 20'000ms},
      {"await=5", 20'000ms},   {"wait%3D5", 20'000ms},  {"a&&wait=7", 7ms},
  };
  for (const auto& c : cases) EXPECT_EQ(long_poll_wait(c.query), c.wait) << c.query;
}

TEST(PluginRules, RequestType) {
  EXPECT_EQ(request_type(std::nullopt), "");
  EXPECT_EQ(request_type(rec::Value::array()), "");
  // A type that is not a string reads as empty, the same as no request at all.
  EXPECT_EQ(request_type(rec::Value{{"type", 5}}), "");
  EXPECT_EQ(request_type(rec::Value{{"type", "hello"}}), "hello");
}

TEST(PluginRules, HelloNamesPluginAndDocument) {
  using nlohmann::json;
  struct Case {
    json request;
    Hello hello;
  };
  const std::string long_name(201, 'n');
  // Texts are trimmed first. A name is used when it has 1 to 200 characters, otherwise the id
  // takes its place, so 201 letters fall back to "sculpt-id" while 200 are kept. A document's path
  // comes before its title in the same way. Values of the wrong type count as absent.
  const std::vector<Case> cases = {
      {{{"type", "hello"}}, {}},
      {{{"type", "hello"}, {"plugin", {{"name", "  Sculpt "}, {"id", "sculpt"}}}}, {"Sculpt", std::nullopt}},
      {{{"type", "hello"}, {"plugin", {{"name", long_name}, {"id", " sculpt-id "}}}}, {"sculpt-id", std::nullopt}},
      {{{"type", "hello"}, {"plugin", {{"name", 7}, {"id", "  "}}}}, {}},
      {{{"type", "hello"}, {"plugin", "Sculpt"}}, {}},
      {{{"type", "hello"}, {"document", {{"path", " /a/b.blend "}, {"title", "b"}}}}, {std::nullopt, "/a/b.blend"}},
      {{{"type", "hello"}, {"document", {{"path", ""}, {"title", " Scene "}}}}, {std::nullopt, "Scene"}},
      {{{"type", "hello"}, {"plugin", {{"name", std::string(200, 'p')}}}}, {std::string(200, 'p'), std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_hello(c.request), c.hello) << c.request.dump();
}

TEST(PluginRules, EventsBodyInsertsTextsVerbatim) {
  EXPECT_EQ(events_body({}), R"({"ok":true,"events":[]})");
  EXPECT_EQ(events_body({"1", R"({"a":2})", "\"x\""}), R"({"ok":true,"events":[1,{"a":2},"x"]})");
}

TEST(PluginRules, SessionListNewestFirstWithLiveWindow) {
  // One clock reading is used for the setup and the call, so the ages are exact to the
  // millisecond.
  const auto now = SteadyClock::now();
  PluginSessionMap sessions;
  auto& old_one = sessions["old"];
  old_one.plugin = "p";
  old_one.last_seen = now - 44'999ms;
  old_one.connected_at = 100;
  old_one.calls = 3;
  auto& new_one = sessions["new"];
  new_one.document = "d";
  new_one.last_seen = now - 45s;
  new_one.connected_at = 200;
  // The age is subtracted from the wall-clock time given: 1,000,000 - 44,999 = 955,001. At exactly
  // 45,000 ms a session is no longer live.
  auto list = plugin_session_list(sessions, 1'000'000, now);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (PluginSessionInfo{"new", std::nullopt, "d", 200, 955'000, false, 0}));
  EXPECT_EQ(list[1], (PluginSessionInfo{"old", "p", std::nullopt, 100, 955'001, true, 3}));
}

TEST(PluginRules, SessionListOrderIsByConnectedAtNewestFirst) {
  const auto now = SteadyClock::now();
  PluginSessionMap sessions;
  // The times run against the keys, so neither ascending nor descending key order would give the
  // expected b, c, a.
  sessions["a"].connected_at = 1000;
  sessions["b"].connected_at = 3000;
  sessions["c"].connected_at = 2000;
  for (auto& [id, s] : sessions) s.last_seen = now;
  auto list = plugin_session_list(sessions, 5000, now);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].connected_at, 3000u);
  EXPECT_EQ(list[1].connected_at, 2000u);
  EXPECT_EQ(list[2].connected_at, 1000u);
  EXPECT_EQ(list[0].last_seen_at, 5000u);
}

TEST(PluginRules, PruneDropsIdleSessionsAndIdleUploads) {
  const auto now = SteadyClock::now();
  PluginSessionMap sessions;
  // The limit is inclusive: 600 s idle is dropped, 599 s is kept.
  sessions["gone"].last_seen = now - 600s;
  auto& kept = sessions["kept"];
  // The session itself is recent, so its uploads are judged by their own last use.
  kept.last_seen = now - 1s;
  kept.uploads["stale"].last_used = now - 600s;
  kept.uploads["fresh"].last_used = now - 599s;
  prune_idle_plugin_sessions(sessions, now, 600'000ms);
  ASSERT_EQ(sessions.size(), 1u);
  // This must come before the lookups below, because operator[] would create a missing session.
  ASSERT_TRUE(sessions.contains("kept"));
  EXPECT_EQ(sessions["kept"].uploads.size(), 1u);
  EXPECT_TRUE(sessions["kept"].uploads.contains("fresh"));
}

}  // namespace
}  // namespace qm::plugins
