// The engine thread: every task of an engine runs on one long-lived thread (whose decode threads
// stay warm), under the caller's name, with the caller waiting and seeing its exceptions.
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "core/thread.h"
#include "local_ai/engine/engine_thread.h"

namespace qm::local_ai {
namespace {

std::string current_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(EngineThread, RunsEveryTaskOnOneLongLivedThreadUnderTheCallersName) {
  EngineThread engine;
  std::thread::id first_id, second_id;
  std::string first_name, second_name;
  const auto call = [&](const std::string& caller, std::thread::id& id, std::string& name) {
    auto t = spawn_thread({caller, 0}, [&] { engine.run([&] { id = std::this_thread::get_id(), name = current_name(); }); });
    ASSERT_TRUE(t.ok());
    t->join();
  };
  call("local-ai-gen-1", first_id, first_name);
  call("local-ai-gen-2", second_id, second_name);
  EXPECT_EQ(first_id, second_id);  // the second caller's thread has ended meanwhile; the engine's has not
  EXPECT_NE(first_id, std::this_thread::get_id());
  EXPECT_EQ(first_name, "local-ai-gen-1");
  EXPECT_EQ(second_name, "local-ai-gen-2");
}

TEST(EngineThread, RethrowsTheTasksExceptionAndRunsNestedTasksInPlace) {
  EngineThread engine;
  EXPECT_THROW(engine.run([] { throw std::runtime_error("broken"); }), std::runtime_error);
  int ran = 0;
  engine.run([&] {
    const auto outer = std::this_thread::get_id();
    engine.run([&] { ran += std::this_thread::get_id() == outer ? 1 : 100; });
  });
  EXPECT_EQ(ran, 1);  // still usable after the exception, and a nested call does not wait for itself
}

TEST(EngineThread, AnEngineNeverUsedStartsNoThreadAndOneDroppedEndsItsThread) {
  { EngineThread idle; }
  auto engine = std::make_unique<EngineThread>();
  engine->run([] {});
  engine.reset();  // joins the idle thread; a hang here fails the test by its time limit
  SUCCEED();
}

}  // namespace
}  // namespace qm::local_ai
