/*
 * Checks the core helpers: results, guarded locks, atomic files, identifiers, folders, threads,
 * panics, the task pool, timers and the log. The threaded tests mostly hold tasks at a condition
 * variable or a future until the state under test is reached, then release them and poll for the
 * outcome. Where a thrown exception should be reported, standard error is captured around it, and
 * the capture has to start before the code that throws.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "core/guarded.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/paths.h"
#include "core/result.h"
#include "core/task_pool.h"
#include "core/timer_service.h"
#include "core/thread.h"
#include "support/temp_dir.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;

using qm::test::TempDir;

// Zero counts as a failure too. With doubled below it forms the smallest chain through which a
// failure can travel.
qm::Result<int> parse_positive(int x) {
  if (x <= 0) return qm::fail("not positive");
  return x;
}

qm::Result<int> doubled(int x) {
  // On success this declares v in the enclosing scope; on failure it returns from doubled at once,
  // so for -1 the multiplication is not reached and the message arrives unchanged.
  QM_TRY(int v, parse_positive(x));
  return v * 2;
}

TEST(Result, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(*doubled(4), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "not positive");
  qm::Status s = qm::fail("x");
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(qm::ok().ok());
}

TEST(Guarded, HolderUnwindingByExceptionPoisonsTheLock) {
  qm::Guarded<std::vector<int>> g("engine lock");
  {
    // The inner block ends the guard's life and so releases the lock before the next attempt;
    // leaving it normally must not poison.
    auto l = g.lock();
    ASSERT_TRUE(l);
    (*l)->push_back(1);
  }
  EXPECT_FALSE(g.poisoned());
  try {
    // Declared inside the try block, so the guard is destroyed while the exception passes through
    // its scope. That is what poisons the lock.
    auto l = g.lock();
    (*l)->push_back(2);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.poisoned());
  // A poisoned lock is still answered, with a failure in place of a guard, so callers must test
  // the result before dereferencing it.
  auto again = g.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.message(), "engine lock poisoned");
  auto attempt = g.try_lock();
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.message(), "engine lock poisoned");
}

TEST(Guarded, LockTakenDuringAnUnrelatedUnwindDoesNotPoison) {
  qm::Guarded<int> g("registry", 0);
  // Its destructor runs while an exception is already in flight, and takes and releases the lock
  // within that unwinding. Poisoning on the mere presence of an exception would wrongly trip here.
  struct TakesLockInDestructor {
    qm::Guarded<int>* g;
    ~TakesLockInDestructor() {
      auto l = g->lock();
      **l += 1;
    }
  };
  try {
    TakesLockInDestructor t{&g};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  // The lock was taken and released inside the unwinding destructor without failing itself.
  EXPECT_FALSE(g.poisoned());
  // The value 1 shows that the destructor did get the lock and change the data.
  auto l = g.lock();
  EXPECT_EQ(**l, 1);
}

TEST(Guarded, TryLockNeverBlocks) {
  qm::Guarded<int> g("residency", 5);
  auto held = g.lock();
  ASSERT_TRUE(held);
  // Starts empty, so a thread that never stored an answer would not compare equal to false.
  std::optional<bool> got;
  auto t = qm::spawn_thread({"try-lock"}, [&] {
    auto r = g.try_lock();
    // Two levels: the result fails only for a poisoned lock, while a lock held elsewhere is a
    // success with no guard inside. Here the second is expected, and it is read as false.
    got = r.ok() && r->has_value();
  });
  t->join();
  EXPECT_EQ(got, false);
}

TEST(AtomicFile, WritesReplacesAndKeepsMode) {
  TempDir dir;
  fs::path target = dir / "sub" / "python.json";
  // The folder "sub" is not made by the test; the write has to create it.
  ASSERT_TRUE(qm::write_file_atomic(target, "one", {.mode = 0600}));
  ASSERT_TRUE(qm::write_file_atomic(target, "two", {.mode = 0600}));
  EXPECT_EQ(*qm::read_file(target), "two");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. The mode is checked after the
  // second write, so replacing the file must not loosen it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "sub" / "python.json.tmp"));
}

TEST(AtomicFile, FailureLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  fs::path target = dir / "keep.json";
  ASSERT_TRUE(qm::write_file_atomic(target, "original"));
  // A folder in the way of the rename: the write fails, the target and the folder stay.
  fs::path blocked = dir / "blocked";
  fs::create_directories(blocked / "child");
  auto r = qm::write_file_atomic(blocked, "x");
  EXPECT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir / "blocked.tmp"));
  EXPECT_EQ(*qm::read_file(target), "original");
  // A missing file is a failure, not empty content.
  EXPECT_FALSE(qm::read_file(dir / "missing"));
}

TEST(Ids, UuidIsVersionFourLowerCaseAndFresh) {
  // The fixed 4 opening the third group is the version; the 8, 9, a or b opening the fourth is the
  // variant.
  static const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = qm::uuid_v4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so any repeated identifier would leave fewer than 200.
  EXPECT_EQ(seen.size(), 200u);
  // The length is given because the first byte is zero and would otherwise end the string at once.
  EXPECT_EQ(qm::to_hex(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Paths, FollowXdgFoldersAndIgnoreRelativeOnes) {
  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-config", 1);
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  ::setenv("HOME", "/tmp/home", 1);
  // The absolute config folder is used as given. The relative data folder is passed over, which
  // leaves the default below HOME.
  auto d = qm::app_dirs();
  EXPECT_EQ(d.config, fs::path("/tmp/xdg-config/com.quillmoor.quillmoor"));
  EXPECT_EQ(d.data, fs::path("/tmp/home/.local/share/com.quillmoor.quillmoor"));
  EXPECT_EQ(d.local_data, d.data);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
}

TEST(Threads, NamesAreCutToFifteenBytesOnACharacterBoundary) {
  // Exactly 15 bytes pass uncut: Linux allows 16 for a thread's name, including the closing zero.
  EXPECT_EQ(qm::kernel_thread_name("local-ai-gen-12"), "local-ai-gen-12");
  EXPECT_EQ(qm::kernel_thread_name("local-ai-gen-123456"), "local-ai-gen-12");
  // "é" is two bytes and would straddle byte 15.
  EXPECT_EQ(qm::kernel_thread_name("abcdefghijklmn\xC3\xA9z"), "abcdefghijklmn");
  std::string seen;
  // Reads the name back from inside the thread, to show that spawn_thread applies the shortened
  // form. A longer name handed to the system directly would be rejected, not cut.
  auto t = qm::spawn_thread({"local-ai-gen-123456"}, [&] {
    char buf[32] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    seen = buf;
  });
  ASSERT_TRUE(t);
  // Joining comes before reading seen, which the thread writes without a lock.
  t->join();
  EXPECT_EQ(seen, "local-ai-gen-12");
}

TEST(Panic, ThreadBodyThatThrowsIsReportedNotTerminated) {
  // The log is off by default, so without a live capture there would be no record to compare.
  qm::log::Capture capture;
  testing::internal::CaptureStderr();
  auto t = qm::spawn_thread({"worker"}, [] { qm::panic("engine state lost"); });
  t->join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(t->panicked());
  EXPECT_NE(err.find("panic at "), std::string::npos);
  // qm::panic knows the place it was called from, so the report names this source file; ordinary
  // exceptions are reported as "unknown" instead.
  EXPECT_NE(err.find("core_test.cpp:"), std::string::npos);
  EXPECT_NE(err.find(": engine state lost\n"), std::string::npos);
  auto errors = capture.messages(qm::log::Level::error, "quill_moor_lib");
  ASSERT_EQ(errors.size(), 1u);
  // The report goes out once to each place with the same text. Standard error adds only the
  // newline, and anything else printed there would fail the comparison.
  EXPECT_EQ(errors[0] + "\n", err);
}

TEST(Panic, PayloadsAreDescribedAsTheReportNamesThem) {
  struct Case {
    std::function<void()> thrower;
    std::string report;
  };
  // Exceptions, strings and C strings give up their text; any other type gets a fixed phrase,
  // since nothing can be read from it.
  std::vector<Case> cases = {
      {[] { throw std::runtime_error("bad state"); }, "panic at unknown: bad state"},
      {[] { throw std::string("owned text"); }, "panic at unknown: owned text"},
      {[] { throw "borrowed text"; }, "panic at unknown: borrowed text"},
      {[] { throw 42; }, "panic at unknown: <non-string panic payload>"},
  };
  for (const auto& c : cases) {
    try {
      c.thrower();
    } catch (...) {
      // Must be called inside the handler: std::current_exception is null once the handler has
      // been left.
      EXPECT_EQ(qm::describe_exception(std::current_exception()).report(), c.report);
    }
  }
}

TEST(Panic, HookRunsAfterTheReport) {
  std::vector<std::string> seen;
  // The hook is shared by the process and this one refers to the local seen, so the previous hook
  // is put back before the test returns.
  auto previous = qm::set_panic_hook([&](const qm::PanicInfo& i) { seen.push_back(i.message); });
  testing::internal::CaptureStderr();
  auto info = qm::guard_entry([] { throw std::runtime_error("x"); });
  testing::internal::GetCapturedStderr();
  qm::set_panic_hook(previous);
  ASSERT_TRUE(info);
  EXPECT_EQ(seen, std::vector<std::string>{"x"});
  // A body that ends normally yields no panic information, which is how a caller tells the two
  // outcomes apart.
  EXPECT_FALSE(qm::guard_entry([] {}));
}

TEST(Panic, AStepThatThrowsEndsInTheCommandsOwnWords) {
  testing::internal::CaptureStderr();
  // The prefix goes only into the returned message; the report on standard error keeps the bare
  // exception text.
  auto thrown = qm::stopped_as<int>("the read stopped: ", []() -> qm::Result<int> { throw std::runtime_error("gone"); });
  const std::string report = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.message(), "the read stopped: gone");
  EXPECT_NE(report.find("panic at unknown: gone"), std::string::npos) << report;
  // A step that ends normally keeps its own value or failure.
  EXPECT_EQ(qm::stopped_as<int>("x: ", [] { return qm::Result<int>(7); }).value(), 7);
  EXPECT_EQ(qm::stopped_as<int>("x: ", []() -> qm::Result<int> { return qm::fail("no"); }).message(), "no");
}

// Waits (generously: the machine may be busy) until `done` holds.
template <typename Done>
bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // Fully qualified, since the plain name would find this wrapper again.
  return ::qm::test::eventually(done, limit, std::chrono::milliseconds(2));
}

TEST(TaskPool, NoTaskWaitsForAnotherAndPanicsAreContained) {
  qm::TaskPool pool("test-pool", std::chrono::milliseconds(200));
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  testing::internal::CaptureStderr();
  // The pool has to outlive a task that throws and go on to serve the eight below.
  pool.submit([] { throw std::runtime_error("task failed"); });
  // Eight tasks that each block until all eight run at once: a bounded pool would deadlock here.
  for (int i = 0; i < 8; ++i) {
    pool.submit([&] {
      std::unique_lock l(m);
      ++started;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    });
  }
  {
    std::unique_lock l(m);
    // The predicate is checked before waiting, so tasks that started and notified earlier are not
    // missed.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return started == 8; }));
    release = true;
    cv.notify_all();
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("panic at unknown: task failed"), std::string::npos);
  // Idle workers end after lingering.
  EXPECT_TRUE(eventually([&] { return pool.workers() == 0; })) << pool.workers();
}

TEST(TaskPool, AFloodOfBlockingTasksQueuesBeyondThePoolsSize) {
  // With a stall time of an hour the extra workers up to the ceiling cannot appear during the
  // test, so the limit to observe is the plain size, 4.
  qm::TaskPool pool("test-bounded", std::chrono::milliseconds(100), {.size = 4, .ceiling = 6, .stall = std::chrono::hours(1)});
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  int peak = 0;
  int finished = 0;
  bool release = false;
  constexpr int kTasks = 400;
  for (int i = 0; i < kTasks; ++i) {
    pool.submit([&] {
      std::unique_lock l(m);
      // Counted under the mutex, so the peak is exact. The wait gives the mutex up, which lets the
      // other workers get in and be counted.
      peak = std::max(peak, ++running);
      cv.wait(l, [&] { return release; });
      --running;
      ++finished;
    });
  }
  EXPECT_LE(pool.workers(), 4u);
  // Four tasks are held by the workers and the other 396 stay queued, as none can finish before
  // release is set.
  EXPECT_TRUE(eventually([&] { return pool.queued() == kTasks - 4; }));
  {
    std::lock_guard l(m);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(m);
    return finished == kTasks;
  }));
  EXPECT_LE(peak, 4);
  EXPECT_TRUE(eventually([&] { return pool.workers() == 0; }));
}

TEST(TaskPool, ATaskWaitingForOneQueuedBehindItGetsAWorkerForIt) {
  // Two busy workers, each waiting for a task that is queued behind them: the stalled queue gets
  // one more worker at a time (up to the ceiling), so the waiters are answered instead of stuck.
  qm::TaskPool pool("test-stall", std::chrono::milliseconds(100), {.size = 2, .ceiling = 4, .stall = std::chrono::milliseconds(20)});
  std::mutex m;
  std::condition_variable cv;
  int answered = 0;
  int waiters_done = 0;
  for (int i = 0; i < 2; ++i) {
    pool.submit([&, i] {
      std::unique_lock l(m);
      // Task 0 needs one answer and task 1 needs two, so both end only after both answering tasks
      // have run.
      cv.wait(l, [&] { return answered > i; });
      ++waiters_done;
    });
  }
  for (int i = 0; i < 2; ++i) {
    // With both regular workers blocked above, these can run only on an added one. A single extra
    // worker is enough, since it can take them in turn.
    pool.submit([&] {
      std::lock_guard l(m);
      ++answered;
      cv.notify_all();
    });
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(m);
    return waiters_done == 2;
  }));
  EXPECT_LE(pool.workers(), 4u);
}

TEST(TimerService, ManyTimersRunInTheirOrderOnOneThread) {
  qm::TimerService timers;
  // Every due time is reckoned from this one instant, so the time spent arming does not shift the
  // timers against each other.
  const auto start = qm::TimerService::Clock::now();
  std::mutex m;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  // The first timer holds the service's thread until every other one is armed: on a busy machine
  // arming 500 timers can take longer than their spread, and a timer already run cannot be
  // ordered against one armed after it.
  std::promise<void> armed;
  // Due a millisecond before the start, so it sorts ahead of the rest. The future is shared
  // because that kind can be copied along with the callback.
  timers.at(start - std::chrono::milliseconds(1), [gate = armed.get_future().share()] { gate.wait(); });
  constexpr int kTimers = 500;
  // Armed in reverse: the ones due first were armed last.
  for (int i = kTimers - 1; i >= 0; --i) {
    // Ten timers fall on each millisecond, from 0 for i = 0 to 9 up to 49 for i = 490 to 499.
    // Recording i / 10 rather than i leaves the order among equal due times open.
    timers.at(start + std::chrono::milliseconds(i / 10), [&, i] {
      std::lock_guard l(m);
      order.push_back(i / 10);
      threads.insert(std::this_thread::get_id());
    });
  }
  testing::internal::CaptureStderr();
  // Due before the last of the others, so it has run (and been reported) once they all have.
  timers.at(start, [] { throw std::runtime_error("timer failed"); });
  // Opens the gate only now that all the timers are armed, the throwing one included.
  armed.set_value();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(m);
    return order.size() == kTimers;
  }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("timer failed"), std::string::npos);
  // The callbacks write order and threads under this mutex, so it is taken again to read them.
  std::lock_guard l(m);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(threads.size(), 1u);
  // Nothing may linger, neither the gate timer nor the one that threw.
  EXPECT_EQ(timers.pending(), 0u);
}

TEST(Log, OffByDefaultAndCapturedWhileACaptureLives) {
  EXPECT_EQ(qm::log::level(), qm::log::Level::off);
  EXPECT_FALSE(qm::log::enabled(qm::log::Level::error));
  {
    // The capture switches logging on for this block only; the level is checked again once it has
    // been destroyed.
    qm::log::Capture capture;
    qm::log::warn("quill_moor_lib::tray", "tray icon {} missing", 3);
    qm::log::debug("quill_moor_lib", "detail");
    EXPECT_EQ(capture.messages(qm::log::Level::warn), std::vector<std::string>{"tray icon 3 missing"});
    EXPECT_EQ(capture.records()[0].target, "quill_moor_lib::tray");
    // The debug record is kept too: messages() filters by level, records() returns everything.
    EXPECT_EQ(capture.records().size(), 2u);
  }
  EXPECT_EQ(qm::log::level(), qm::log::Level::off);
}

}  // namespace
