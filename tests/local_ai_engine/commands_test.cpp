// The three generation commands over LocalAiState: ids, the local thread with its heartbeat, the
// engine lock shared by queued generations, cancel, status, the pool hand-off and the error texts.
#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <latch>
#include <thread>

#include "local_ai/manager/commands.h"
#include "local_ai_engine/support.h"

namespace qm::local_ai {
namespace {

using test::EventLog;

// Drives the generate, cancel and status commands against a fresh state and a tiny model file
// written into the test's own data home. A request goes in through local_ai_generate, which
// returns an id at once; the outcome then arrives as events in an EventLog, so tests wait for the
// final event before they read text or counts. That event can come while the generation's thread
// still holds the engine or its registry entry, so checks of status or the registry first take the
// engine lock or poll. Tests that need a fixed order hold the engine lock themselves, or block
// inside an event callback.
class GenerateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.store());
    qm::test::write_tiny_gguf(home_.store() / "tiny.gguf", test::tiny_options());
    // A 10 ms period makes heartbeats come quickly enough for the tests that poll for a queued
    // one.
    state_.heartbeat_period = std::chrono::milliseconds(10);
    auto engine = state_.engine->lock();
    (*engine)->n_threads = 1;
  }
  void TearDown() override {
    // Every generation started here has ended; wait for the engine so no thread outlives the test.
    (void)state_.engine->lock();
  }
  // The schema's const fixes the output whatever the weights are. The output is the JSON form of
  // the string, quotes included, so forced("one") streams "one" with its quotes: 5 characters, and
  // 5 tokens with this one-character vocabulary.
  static GenerateRequest forced(const std::string& json_const) {
    GenerateRequest r;
    r.model_file = "tiny.gguf";
    r.prompt = "say it";
    r.json_schema = nlohmann::ordered_json{{"const", json_const}};
    return r;
  }
  // Moves the activity counter until `log` shows a heartbeat of `stage`.
  static bool bump_until_heartbeat(EventLog& log, GenStage which) {
    // A heartbeat is sent only if the counter has moved, so a single bump could be missed; each
    // round bumps again, polls the log without waiting and sleeps 5 ms. 600 rounds give up after
    // about 3 seconds.
    for (int i = 0; i < 600; ++i) {
      activity_counter().fetch_add(1);
      if (log.wait_until([&](const auto& ev) { return !EventLog::progress_of(ev, which).empty(); },
                         std::chrono::seconds(0)))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Dereferences the lock result unchecked, so the registry must not be poisoned when this is
  // called.
  size_t registered() { return (*state_.cancel_registry->lock())->size(); }
  // The thread leaves the registry just after its final event.
  bool wait_unregistered() {
    // Gives the thread up to 6000 waits of 10 ms, about a minute, and the final check decides the
    // result.
    for (int i = 0; i < 6000 && registered() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return registered() == 0;
  }

  // Declared before state_, so it is destroyed after it: the state ends while the data home still
  // exists.
  test::ScopedDataHome home_;
  LocalAiState state_;
};

TEST_F(GenerateCommand, StreamsTheRunAndHandsOutConsecutiveIds) {
  EventLog a, b;
  std::string thread_name;
  a.on_event = [&](const GenEvent&) {
    // Linux thread names hold at most 15 characters and a terminating zero; "local-ai-gen-1" takes
    // 14. The callback reads the name of whichever thread delivers the event.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
  };
  auto first = local_ai_generate(state_, forced("one"), a.channel());
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(*first, 1u);
  ASSERT_TRUE(a.wait_final());
  auto second = local_ai_generate(state_, forced("two"), b.channel());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 2u);
  ASSERT_TRUE(b.wait_final());
  EXPECT_EQ(thread_name, "local-ai-gen-1");
  EXPECT_EQ(a.text(), "\"one\"");
  EXPECT_EQ(b.text(), "\"two\"");
  EXPECT_EQ(std::get<GenDone>((*b.last()).kind).finish, GenFinish::stop);
  // Opening quote, o or t, two more letters and closing quote: "two" counts 5 tokens just as "one"
  // does.
  EXPECT_EQ(std::get<GenDone>((*b.last()).kind).completion_tokens, 5u);
  (void)state_.engine->lock();
  EXPECT_TRUE(wait_unregistered());
  EXPECT_FALSE(state_.busy->load());
  EXPECT_EQ(local_ai_status(state_).loaded_model, "tiny.gguf");
}

TEST_F(GenerateCommand, RefusedFilesFailBeforeAnIdIsTaken) {
  EventLog log;
  auto bad = local_ai_generate(state_, [] {
    GenerateRequest r;
    r.model_file = "../tiny.gguf";
    return r;
  }(), log.channel());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "invalid model file name: ../tiny.gguf");
  auto missing = local_ai_generate(state_, [] {
    GenerateRequest r;
    r.model_file = "nope.gguf";
    return r;
  }(), log.channel());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "model file not installed: nope.gguf");
  EXPECT_TRUE(log.events().empty());
  // The counter holds the next id to hand out and starts at 1, so two refusals have used none up.
  EXPECT_EQ(state_.next_generation_id.load(), 1u);
}

TEST_F(GenerateCommand, CorruptModelEndsWithOneErrorEvent) {
  // The file exists under a valid name, so the command accepts it and returns an id. The bad
  // content only shows when the generation's thread loads it, which is why the failure comes as an
  // event and not as the command's result.
  std::ofstream(home_.store() / "broken.gguf") << "GGUF but not really";
  EventLog log;
  auto r = forced("x");
  r.model_file = "broken.gguf";
  auto id = local_ai_generate(state_, r, log.channel());
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(log.wait_final());
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(std::get<GenError>(log.events()[0].kind).message,
            "could not read GGUF header: " + (home_.store() / "broken.gguf").string());
  EXPECT_EQ(local_ai_status(state_).loaded_model, std::nullopt);
}

// A generation that waits for the engine reports "queued" while something else moves, then runs.
TEST_F(GenerateCommand, WaitingForTheEngineReportsQueued) {
  EventLog log;
  uint32_t id = 0;
  {
    // While the test holds this lock the generation cannot start its run. The wait for the final
    // event has to stay outside this scope, or both sides would wait for each other.
    auto held = state_.engine->lock();
    ASSERT_TRUE(held.ok());
    auto started = local_ai_generate(state_, forced("hi"), log.channel());
    ASSERT_TRUE(started.ok());
    id = *started;
    ASSERT_TRUE(bump_until_heartbeat(log, GenStage::queued));
    EXPECT_EQ(registered(), 1u);
  }
  ASSERT_TRUE(log.wait_final());
  // Only heartbeats come before the run's first own event: "queued" while the lock was held, and
  // "loading" if the load moved the counter within a period.
  const auto events = log.events();
  // Zero for both done and total tells a heartbeat from the run's own progress, which carries
  // token counts.
  const auto is_heartbeat = [](const GenEvent& e) {
    auto* p = std::get_if<GenProgress>(&e.kind);
    return p && (p->stage == GenStage::queued || p->stage == GenStage::loading) && p->done == 0 && p->total == 0;
  };
  size_t i = 0;
  while (i < events.size() && is_heartbeat(events[i])) ++i;
  ASSERT_GE(i, 1u);
  EXPECT_EQ(std::get<GenProgress>(events[0].kind).stage, GenStage::queued);
  ASSERT_LT(i, events.size());
  EXPECT_EQ(std::get<GenProgress>(events[i].kind).stage, GenStage::prompt);  // the run's first own event
  // Once the run has sent its own first event, no heartbeat may follow, so the count covers
  // everything from i to the end.
  EXPECT_EQ(std::count_if(events.begin() + static_cast<long>(i), events.end(), is_heartbeat), 0);
  EXPECT_EQ(log.text(), "\"hi\"");
  EXPECT_EQ(std::get<GenDone>(events.back().kind).finish, GenFinish::stop);
  (void)id;
}

// A second generation behind a running one: queued heartbeats while the first decodes, its own
// records once the first has ended.
TEST_F(GenerateCommand, SecondGenerationQueuesBehindTheFirst) {
  EventLog first, second;
  // The full output would be 1900 letters and two quotes, 1902 tokens. That is below the limit of
  // 2000, so an uncancelled run would end with stop, and a count under 1902 shows that the cancel
  // cut it short.
  auto r1 = forced(std::string(1900, 'w'));
  r1.max_tokens = 2000;
  auto id1 = local_ai_generate(state_, r1, first.channel());
  ASSERT_TRUE(id1.ok());
  // A first token proves that this generation holds the engine. Starting the second one earlier
  // would let it win the lock and turn the order round.
  ASSERT_TRUE(first.wait_until([](const auto& ev) {
    return std::any_of(ev.begin(), ev.end(), [](const GenEvent& e) { return std::holds_alternative<GenToken>(e.kind); });
  }));
  auto id2 = local_ai_generate(state_, forced("next"), second.channel());
  ASSERT_TRUE(id2.ok());
  EXPECT_EQ(*id2, *id1 + 1);
  // Nothing bumps the counter by hand here; the decoding of the first generation has to move it.
  // The cancel comes only after this, so the first run is still there to wait for.
  ASSERT_TRUE(second.wait_until([](const auto& ev) { return !EventLog::progress_of(ev, GenStage::queued).empty(); }));
  local_ai_cancel_generate(state_, *id1);
  ASSERT_TRUE(first.wait_final());
  ASSERT_TRUE(second.wait_final());
  EXPECT_EQ(std::get<GenDone>((*first.last()).kind).finish, GenFinish::cancel);
  EXPECT_LT(std::get<GenDone>((*first.last()).kind).completion_tokens, 1902u);
  EXPECT_EQ(second.text(), "\"next\"");
  EXPECT_EQ(std::get<GenDone>((*second.last()).kind).finish, GenFinish::stop);
}

// The names of this process's threads now.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Linux lists one directory per thread here, with the thread's name in comm. A thread that ends
  // between the listing and the read just yields an empty name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.push_back(name);
  }
  return names;
}

// A generation's thread outlives its final record by a few steps. The state, when it ends, cancels
// what still runs and waits for those threads, so nothing of theirs runs on while the process ends.
TEST(GenerationState, EndingTheStateCancelsItsGenerationsAndWaitsForTheirThreads) {
  test::ScopedDataHome home;
  std::filesystem::create_directories(home.store());
  qm::test::write_tiny_gguf(home.store() / "tiny.gguf", test::tiny_options());
  EventLog log;
  {
    // Lives in an inner scope so that its destructor runs before the checks, while the log outside
    // outlives the threads that write to it.
    LocalAiState state;
    {
      auto engine = state.engine->lock();
      (*engine)->n_threads = 1;
    }
    GenerateRequest r;
    r.model_file = "tiny.gguf";
    r.prompt = "say it";
    r.json_schema = nlohmann::ordered_json{{"const", std::string(1900, 'w')}};
    r.max_tokens = 2000;
    ASSERT_TRUE(local_ai_generate(state, r, log.channel()).ok());
    ASSERT_TRUE(log.wait_until([](const auto& ev) {
      return std::any_of(ev.begin(), ev.end(), [](const GenEvent& e) { return std::holds_alternative<GenToken>(e.kind); });
    }));
  }
  // There is no wait for the final event on purpose: the state's destructor must have waited
  // already, so the event has to be in the log by now.
  ASSERT_TRUE(log.last().has_value());
  EXPECT_EQ(std::get<GenDone>((*log.last()).kind).finish, GenFinish::cancel);
  for (const auto& name : thread_names()) EXPECT_FALSE(name.starts_with("local-ai-gen-")) << name;
}

TEST_F(GenerateCommand, CancelWhileQueuedEndsWithoutLoading) {
  EventLog log;
  {
    auto held = state_.engine->lock();
    auto id = local_ai_generate(state_, forced("x"), log.channel());
    ASSERT_TRUE(id.ok());
    // Sent while the test still holds the engine, so the cancel is in place before the run can
    // begin. Hence the final event counts 0 prompt and 0 completion tokens, and no model is
    // loaded.
    local_ai_cancel_generate(state_, *id);
  }
  ASSERT_TRUE(log.wait_final());
  EXPECT_EQ(std::get<GenDone>((*log.last()).kind), (GenDone{GenFinish::cancel, 0, 0}));
  (void)state_.engine->lock();
  EXPECT_EQ(local_ai_status(state_).loaded_model, std::nullopt);
}

TEST_F(GenerateCommand, CancelOfAnUnknownIdChangesNothing) {
  // Ids count up from 1, so 4242 belongs to no generation, neither before the run nor during it.
  local_ai_cancel_generate(state_, 4242);
  EventLog log;
  ASSERT_TRUE(local_ai_generate(state_, forced("ok"), log.channel()).ok());
  local_ai_cancel_generate(state_, 4242);
  ASSERT_TRUE(log.wait_final());
  EXPECT_EQ(std::get<GenDone>((*log.last()).kind).finish, GenFinish::stop);
}

TEST_F(GenerateCommand, StatusDuringARunIsBusyWithoutAModelName) {
  EventLog log;
  // The two latches stop the run at a known point: reached tells the test that a token is being
  // delivered, and looked keeps the callback there until status has been read.
  std::latch reached(1), looked(1);
  std::atomic<bool> blocked{false};
  log.on_event = [&](const GenEvent& e) {
    // The exchange lets only the first token block. "abc" streams 5 tokens, and counting a latch
    // of 1 down a second time is undefined behaviour.
    if (std::holds_alternative<GenToken>(e.kind) && !blocked.exchange(true)) {
      reached.count_down();
      looked.wait();
    }
  };
  ASSERT_TRUE(local_ai_generate(state_, forced("abc"), log.channel()).ok());
  reached.wait();
  // The run cannot go on until looked is released below, so a status call that waited for the
  // engine would hang here. It has to answer without the lock, which is why it reports busy and no
  // model name.
  const auto during = local_ai_status(state_);
  looked.count_down();
  EXPECT_TRUE(during.busy);
  EXPECT_EQ(during.loaded_model, std::nullopt);
  EXPECT_EQ(during.backend, "cpu");
  ASSERT_TRUE(log.wait_final());
  (void)state_.engine->lock();
  const auto after = local_ai_status(state_);
  EXPECT_FALSE(after.busy);
  EXPECT_EQ(after.loaded_model, "tiny.gguf");
  // The text slot of the residency registry holds the load-time estimate again after the run.
  const uint64_t resident = (*state_.engine->lock())->resident_bytes;
  // The byte count is read from the engine and not written out, as it depends on the model file
  // and context.
  EXPECT_EQ(encode_local_ai_status(after), R"({"loadedModel":"tiny.gguf","busy":false,"backend":"cpu","resident":[{"slot":"text","bytes":)" +
                                               std::to_string(resident) + R"(,"idleSeconds":0}]})");
}

TEST_F(GenerateCommand, PoisonedLocksBecomeTheirMessages) {
  EventLog log;
  state_.engine->poison();
  // The command still succeeds, because the engine is locked on the generation's thread; the
  // poisoned lock therefore surfaces as an error event.
  auto id = local_ai_generate(state_, forced("x"), log.channel());
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(log.wait_final());
  EXPECT_EQ(std::get<GenError>((*log.last()).kind).message, "inference engine lock poisoned");
  EXPECT_EQ(local_ai_status(state_).loaded_model, std::nullopt);  // status never fails
  // The first generation must leave the registry before the registry is poisoned below, as
  // registered() cannot read it afterwards.
  EXPECT_TRUE(wait_unregistered());
  state_.engine->clear_poison();

  state_.cancel_registry->poison();
  EventLog none;
  // The registry is needed before a thread starts, so this failure is the command's own result and
  // no event is sent.
  auto refused = local_ai_generate(state_, forced("x"), none.channel());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "cancel registry poisoned");
  local_ai_cancel_generate(state_, *id);  // skips the poisoned registry quietly
  EXPECT_TRUE(none.events().empty());
  state_.cancel_registry->clear_poison();
}

// Records the ids it is given and returns whatever the test has set in answer and pending. It
// ignores the sink, so events seen in a pool test come from the command or a local run.
class FakePool : public PoolRoute {
 public:
  PoolHandOff answer;
  std::vector<uint32_t> submitted, cancelled;
  bool pending = false;
  PoolHandOff submit(uint32_t id, const GenerateRequest&, std::shared_ptr<GenEventSink>) override {
    submitted.push_back(id);
    return answer;
  }
  bool cancel(uint32_t id) override {
    cancelled.push_back(id);
    return pending;
  }
};

TEST_F(GenerateCommand, PoolTakesTheRequestsItServes) {
  FakePool pool;
  LocalAiCommandEnv env{&pool};
  pool.answer = {PoolHandOff::Kind::submitted, ""};
  EventLog served;
  auto a = local_ai_generate(state_, forced("x"), served.channel(), env);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(registered(), 0u);  // nothing runs locally
  pool.pending = true;
  local_ai_cancel_generate(state_, *a, env);
  EXPECT_EQ(pool.cancelled, std::vector<uint32_t>{*a});

  // A failed hand-off still returns an id; its text becomes the one error event. The log is read
  // without waiting, so the event must be sent before the command returns.
  pool.answer = {PoolHandOff::Kind::failed, "pool-lost"};
  EventLog lost;
  auto b = local_ai_generate(state_, forced("x"), lost.channel(), env);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, *a + 1);
  ASSERT_EQ(lost.events().size(), 1u);
  EXPECT_EQ(std::get<GenError>(lost.events()[0].kind).message, "pool-lost");

  // With not_served the command falls back to a local run under the id it has already offered to
  // the pool.
  pool.answer = {PoolHandOff::Kind::not_served, ""};
  pool.pending = false;
  EventLog local;
  auto c = local_ai_generate(state_, forced("here"), local.channel(), env);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(local.wait_final());
  EXPECT_EQ(local.text(), "\"here\"");
  // The pool was asked about each request in order, including the one that then ran locally.
  EXPECT_EQ(pool.submitted, (std::vector<uint32_t>{*a, *b, *c}));
  EXPECT_TRUE(served.events().empty());
}

}  // namespace
}  // namespace qm::local_ai
