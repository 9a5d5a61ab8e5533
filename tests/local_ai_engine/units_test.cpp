// The pieces of a generation that need no model: UTF-8 streaming, stop strings, event records,
// context arithmetic, message folding, file-name rule, and the heartbeat.
#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "local_ai/engine/decode_threads.h"
#include "local_ai/engine/engine.h"
#include "local_ai/engine/services.h"
#include "local_ai/engine/stop_strings.h"
#include "local_ai/engine/utf8.h"
#include "local_ai/manager/commands.h"
#include "local_ai/progress/heartbeat.h"
#include "local_ai_engine/support.h"

namespace qm::local_ai {
namespace {

using test::EventLog;

TEST(Utf8StreamDecoder, JoinsSplitCharactersAndReplacesMalformedBytes) {
  Utf8StreamDecoder d;
  EXPECT_EQ(d.feed("h\xC3"), "h");  // the first byte of "é" waits for the rest
  EXPECT_EQ(d.pending(), 1u);
  EXPECT_EQ(d.feed("\xA9!"), "\xC3\xA9!");
  EXPECT_EQ(d.feed("\xE2\x9C"), "");
  EXPECT_EQ(d.feed("\x93"), "\xE2\x9C\x93");  // ✓ over three pieces
  EXPECT_EQ(d.feed("\xF0\x9F"), "");
  EXPECT_EQ(d.feed("\x98\x80x"), "\xF0\x9F\x98\x80x");
  // A stray continuation byte, an impossible lead, a broken sequence and an overlong form.
  EXPECT_EQ(d.feed("a\x80" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(d.feed("\xFF"), "\xEF\xBF\xBD");
  EXPECT_EQ(d.feed("\xC3z"), "\xEF\xBF\xBDz");
  EXPECT_EQ(d.feed("\xE0\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(d.feed("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  // An unfinished character at the end is simply never emitted.
  EXPECT_EQ(d.feed("\xE2\x9C"), "");
  EXPECT_EQ(d.pending(), 2u);
}

struct StopCase {
  const char* name;
  std::vector<std::string> stops;
  std::vector<std::string> pieces;
  std::vector<std::string> emitted;  // per piece
  int stopped_at;                    // index of the piece that hit a stop string, -1 for none
  std::string flushed;
};

class StopStrings : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopStrings, HoldsBackOnlyWhatCouldStillStop) {
  const auto& c = GetParam();
  StopStringFilter f(c.stops);
  int stopped = -1;
  for (size_t i = 0; i < c.pieces.size(); ++i) {
    auto step = f.push(c.pieces[i]);
    EXPECT_EQ(step.emit, c.emitted[i]) << "piece " << i;
    if (step.stopped) {
      stopped = static_cast<int>(i);
      break;
    }
  }
  EXPECT_EQ(stopped, c.stopped_at);
  if (stopped < 0) {
    EXPECT_EQ(f.flush(), c.flushed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopStrings,
    ::testing::Values(
        StopCase{"split_across_pieces", {"END"}, {"abcEN", "Dxyz"}, {"abc", ""}, 1, ""},
        StopCase{"held_line_break_flushed", {"\n\n"}, {"one", "\n"}, {"one", ""}, -1, "\n"},
        StopCase{"earliest_position_wins", {"yz", "xy"}, {"wxyz"}, {"w"}, 0, ""},
        StopCase{"first_listed_wins_a_tie", {"ab", "abc"}, {"zabc"}, {"z"}, 0, ""},
        StopCase{"empty_stop_strings_ignored", {"", ""}, {"abc"}, {"abc"}, -1, ""},
        StopCase{"no_match_releases_the_tail", {"END"}, {"xE", "Nq"}, {"x", "ENq"}, -1, ""},
        StopCase{"multibyte_tail_kept_whole", {"\xC3\xA9t\xC3\xA9"}, {"a\xC3\xA9", "t"}, {"a", ""}, -1,
                 "\xC3\xA9t"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GenEventRecords, EncodeWithTheTagFirstAndMembersInOrder) {
  EXPECT_EQ(encode_gen_event(GenEvent{GenToken{"h\"i"}}), R"({"type":"token","text":"h\"i"})");
  EXPECT_EQ(encode_gen_event(GenEvent{GenProgress{GenStage::queued, 0, 0}}), R"({"type":"progress","stage":"queued","done":0,"total":0})");
  EXPECT_EQ(encode_gen_event(GenEvent{GenProgress{GenStage::prompt, 512, 700}}),
            R"({"type":"progress","stage":"prompt","done":512,"total":700})");
  EXPECT_EQ(encode_gen_event(GenEvent{GenDone{GenFinish::length, 7, 3}}),
            R"({"type":"done","finish":"length","promptTokens":7,"completionTokens":3})");
  EXPECT_EQ(encode_gen_event(GenEvent{GenError{"pool-lost"}}), R"({"type":"error","message":"pool-lost"})");
}

TEST(LocalAiStatusRecord, EncodesMembersInOrder) {
  LocalAiStatus s;
  s.backend = "cpu";
  EXPECT_EQ(encode_local_ai_status(s), R"({"loadedModel":null,"busy":false,"backend":"cpu","resident":[]})");
  s.loaded_model = "a.gguf";
  s.busy = true;
  s.resident = {{"text", 123, 4}};
  EXPECT_EQ(encode_local_ai_status(s),
            R"({"loadedModel":"a.gguf","busy":true,"backend":"cpu","resident":[{"slot":"text","bytes":123,"idleSeconds":4}]})");
}

TEST(ContextArithmetic, MaxContextForMemory) {
  EXPECT_EQ(max_ctx_for_memory(0, 1000), UINT32_MAX);
  EXPECT_EQ(max_ctx_for_memory(512, std::nullopt), UINT32_MAX);
  EXPECT_EQ(max_ctx_for_memory(512, kMemoryKeptBack), 0u);  // nothing above what is kept back
  EXPECT_EQ(max_ctx_for_memory(512, 100), 0u);
  EXPECT_EQ(max_ctx_for_memory(512, kMemoryKeptBack + 768'000), 1000u);
  EXPECT_EQ(max_ctx_for_memory(1, UINT64_MAX), UINT32_MAX);  // capped
}

TEST(ContextArithmetic, MemoryLeftForTextStopsAtZero) {
  auto s = default_engine_services();
  s.memory_budget = [] { return uint64_t{10'000}; };
  s.resident_bytes_except_text = [] { return uint64_t{3'000}; };
  ScopedEngineServices scoped(s);
  EXPECT_EQ(memory_left_for_text(2'000), 5'000u);
  EXPECT_EQ(memory_left_for_text(9'000), 0u);
}

TEST(FoldSystemMessages, FoldsIntoTheFirstUserMessage) {
  using M = std::vector<ChatMessage>;
  EXPECT_EQ(fold_system_messages(M{{"user", "hi"}}), std::nullopt);
  EXPECT_EQ(fold_system_messages(M{{"system", "a"}, {"user", "u1"}, {"system", "b"}, {"assistant", "x"}, {"user", "u2"}}),
            (M{{"user", "a\n\nb\n\nu1"}, {"assistant", "x"}, {"user", "u2"}}));
  // No user message: the system text becomes one, first.
  EXPECT_EQ(fold_system_messages(M{{"system", "s"}, {"assistant", "x"}}), (M{{"user", "s"}, {"assistant", "x"}}));
  // An empty system text is dropped with its message.
  EXPECT_EQ(fold_system_messages(M{{"system", ""}, {"user", "u"}}), (M{{"user", "u"}}));
  // Roles are matched exactly.
  EXPECT_EQ(fold_system_messages(M{{"System", "s"}, {"user", "u"}}), std::nullopt);
}

// The heartbeat sends only when something moved, names the stage by whether the engine is held,
// and ends with the generation's first own event.
TEST(Heartbeat, ReportsQueuedThenLoadingOnlyWhileActivityMoves) {
  auto page = std::make_shared<EventLog>();
  auto state = std::make_shared<HeartbeatState>();
  std::atomic<uint64_t> activity{0};
  std::thread beat([&] { heartbeat_thread(page, activity, state, std::chrono::milliseconds(5)); });

  // The thread reads the counter when it starts, so keep moving it until the first record comes.
  const auto bump_until = [&](size_t n) {
    do {
      activity.fetch_add(1);
    } while (!page->wait_until([n](const auto& ev) { return ev.size() >= n; }, std::chrono::milliseconds(200)));
  };
  bump_until(1);
  // Nothing moves now: however long it waits, no further record.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(page->events().size(), 1u);

  state->engine_acquired.store(1);
  bump_until(2);

  HeartbeatSink sink(page, state);
  sink.send(GenEvent{GenToken{"x"}});
  beat.join();  // the first own event ended it
  activity.fetch_add(1);
  const auto ev = page->events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(std::get<GenProgress>(ev[0].kind), (GenProgress{GenStage::queued, 0, 0}));
  EXPECT_EQ(std::get<GenProgress>(ev[1].kind), (GenProgress{GenStage::loading, 0, 0}));
  EXPECT_EQ(std::get<GenToken>(ev[2].kind).text, "x");
}

TEST(PageChannelSink, IgnoresFailedSends) {
  int calls = 0;
  PageChannelSink sink([&](const GenEvent&) {
    ++calls;
    return false;
  });
  sink.send(GenEvent{GenToken{"a"}});
  sink.send(GenEvent{GenDone{GenFinish::stop, 1, 1}});
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace qm::local_ai

namespace qm::local_ai {
namespace {

using std::chrono::milliseconds;

// Feeds one window of tokens, each taking `wall` with the threads on a core for `on_core` of it.
void window(DecodeThreads& t, milliseconds wall, double on_core) {
  for (uint32_t i = 0; i < DecodeThreads::kWindow; ++i)
    t.record(wall, std::chrono::duration_cast<std::chrono::nanoseconds>(wall * on_core * t.threads()));
}

TEST(DecodeThreads, AnIdleMachineKeepsEveryThread) {
  DecodeThreads t(8);
  for (int i = 0; i < 100; ++i) window(t, milliseconds(10), 0.98);
  EXPECT_EQ(t.threads(), 8);
}

TEST(DecodeThreads, StarvedThreadsHalveWhileThatIsFaster) {
  DecodeThreads t(8);
  window(t, milliseconds(400), 0.2);  // eight threads, mostly off their cores
  EXPECT_EQ(t.threads(), 4);
  window(t, milliseconds(200), 0.3);  // faster and still starved: kept, and half again
  EXPECT_EQ(t.threads(), 4);
  window(t, milliseconds(200), 0.3);
  EXPECT_EQ(t.threads(), 2);
  window(t, milliseconds(300), 0.5);  // slower: back to four, and no new try for a while
  EXPECT_EQ(t.threads(), 4);
  for (uint32_t n = 0; n + DecodeThreads::kWindow < DecodeThreads::kProbeEvery; n += DecodeThreads::kWindow) {
    window(t, milliseconds(200), 0.3);
    EXPECT_EQ(t.threads(), 4);
  }
}

// A few busy threads elsewhere stall every barrier while ours spin on their cores: the share reads
// busy, but a token takes many times the best time seen at that count.
TEST(DecodeThreads, TokensManyTimesSlowerThanTheBestHalveTheThreadsThoughOnTheirCores) {
  DecodeThreads t(8);
  window(t, milliseconds(10), 0.98);
  window(t, milliseconds(15), 0.98);  // slower, but within what a longer context costs: no try
  EXPECT_EQ(t.threads(), 8);
  window(t, milliseconds(40), 0.95);  // one slow window: a preempted time slice, say
  EXPECT_EQ(t.threads(), 8);
  window(t, milliseconds(40), 0.95);  // stalled
  EXPECT_EQ(t.threads(), 4);
  window(t, milliseconds(14), 0.95);  // faster at four: kept
  EXPECT_EQ(t.threads(), 4);
  window(t, milliseconds(14), 0.95);
  EXPECT_EQ(t.threads(), 4);
  // A try that is not faster goes back, and a stall starts no new one for a while.
  DecodeThreads u(8);
  window(u, milliseconds(10), 0.98);
  window(u, milliseconds(40), 0.95);
  window(u, milliseconds(40), 0.95);
  ASSERT_EQ(u.threads(), 4);
  window(u, milliseconds(50), 0.95);
  EXPECT_EQ(u.threads(), 8);
  for (uint32_t n = 0; n + DecodeThreads::kWindow < DecodeThreads::kProbeEvery; n += DecodeThreads::kWindow) {
    window(u, milliseconds(40), 0.95);
    EXPECT_EQ(u.threads(), 8);
  }
}

TEST(DecodeThreads, MoreThreadsAreTriedAgainOnceTheLoadIsGone) {
  DecodeThreads t(8);
  window(t, milliseconds(400), 0.2);
  window(t, milliseconds(100), 0.9);  // four threads: faster
  ASSERT_EQ(t.threads(), 4);
  uint32_t tokens = 0;
  while (t.threads() == 4 && tokens < 4 * DecodeThreads::kProbeEvery) {
    window(t, milliseconds(100), 0.95);
    tokens += DecodeThreads::kWindow;
  }
  EXPECT_EQ(t.threads(), 8);  // the try of eight
  EXPECT_GE(tokens, DecodeThreads::kProbeMoreFirst - DecodeThreads::kWindow);
  window(t, milliseconds(50), 0.95);  // faster: kept
  window(t, milliseconds(50), 0.95);
  EXPECT_EQ(t.threads(), 8);
  // While eight stay slower, each failed try doubles the wait for the next.
  DecodeThreads u(8);
  window(u, milliseconds(400), 0.2);
  window(u, milliseconds(100), 0.9);
  ASSERT_EQ(u.threads(), 4);
  std::vector<uint32_t> waits;
  uint32_t waited = 0;
  while (waits.size() < 3 && waited < 8 * DecodeThreads::kProbeMoreMost) {
    window(u, milliseconds(100), 0.95);
    waited += DecodeThreads::kWindow;
    if (u.threads() == 8) {
      waits.push_back(waited);
      waited = 0;
      window(u, milliseconds(300), 0.95);  // slower at eight: back to four
      ASSERT_EQ(u.threads(), 4);
    }
  }
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_GE(waits[1], 2 * waits[0] - DecodeThreads::kWindow);
  EXPECT_GE(waits[2], 2 * waits[1] - DecodeThreads::kWindow);
  // A single configured thread has nothing to try.
  DecodeThreads one(1);
  window(one, milliseconds(400), 0.1);
  EXPECT_EQ(one.threads(), 1);
}

TEST(DecodeThreads, AGenerationFirstTriesMoreThanTheCountKeptFromTheLast) {
  DecodeThreads t(8);
  window(t, milliseconds(400), 0.2);
  window(t, milliseconds(200), 0.3);  // four kept
  ASSERT_EQ(t.threads(), 4);
  // The next generation: its first window tries eight though the share still reads starved...
  t.start_generation();
  window(t, milliseconds(200), 0.3);
  EXPECT_EQ(t.threads(), 8);
  window(t, milliseconds(100), 0.5);  // ...and keeps them, being faster
  EXPECT_EQ(t.threads(), 8);
  // Slower at eight: back to the kept count, which the rest of that generation keeps.
  DecodeThreads u(8);
  window(u, milliseconds(400), 0.2);
  window(u, milliseconds(200), 0.3);
  u.start_generation();
  window(u, milliseconds(200), 0.3);
  window(u, milliseconds(300), 0.3);
  EXPECT_EQ(u.threads(), 4);
  for (int i = 0; i < 4; ++i) {
    window(u, milliseconds(200), 0.9);
    EXPECT_EQ(u.threads(), 4);
  }
}

}  // namespace
}  // namespace qm::local_ai
