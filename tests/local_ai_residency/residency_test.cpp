/*
 * Exercises a registry that shares one memory budget among model slots. An acquire that does not
 * fit first asks releasers for spare memory, then calls the unloaders of other slots from the
 * least recently used on, and is refused if that is not enough and limits are enforced. Most tests
 * drive a private registry through a fixture with a settable clock and budget, and use fake
 * engines whose models sit behind a lock, so a held lock plays a busy engine. The last test uses
 * the process-wide registry and switches its limits back on before it ends.
 */
#include "local_ai/residency/residency.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.h"

namespace qm::local_ai {
// Has to live in the namespace of ResidentInfo, because GoogleTest finds printers by
// argument-dependent lookup.
void PrintTo(const ResidentInfo& info, std::ostream* os) {
  *os << "{" << info.slot << ", " << info.bytes << ", " << info.idle_seconds << "}";
}
}  // namespace qm::local_ai

namespace qm::local_ai::residency {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Slot = ResidencySlot;

// Decimal gigabytes, the same unit the messages print, so 10 * GB shows as 10.0 GB.
constexpr uint64_t GB = 1'000'000'000;

// A registry on a hand-moved clock with a fixed budget.
struct Fixture {
  Registry::Clock::time_point now{std::chrono::hours(1000)};
  uint64_t budget = 10 * GB;
  int admissions = 0;
  // The hooks read the fields through this, so a change to now or budget counts from the next call
  // on, and a fixture must not be copied or moved. The registry is declared last so that the
  // fields its hooks use exist before it and outlive it.
  Registry registry{Registry::Hooks{[this] { return now; }, [this] { return budget; }, [this] { ++admissions; }}};
};

// An engine whose loaded model sits behind a Guarded slot, as the real tensor-library engines keep it.
struct FakeEngine {
  explicit FakeEngine(std::string model) : state("fake engine", std::move(model)) {}
  Guarded<std::optional<std::string>> state;
  int drops = 0;
  // The unloader captures this, so the engine must still exist whenever the registry calls it. It
  // only tries the lock: if that fails it returns false and the model stays.
  ResidencyUnloader unloader() {
    return try_lock_unloader<std::optional<std::string>>([this] { return &state; },
                                                         [this](std::optional<std::string>& model) {
                                                           model.reset();
                                                           // Counts actual drops, which lets a test tell an
                                                           // unloader that ran from an entry that was merely
                                                           // replaced or forgotten.
                                                           ++drops;
                                                         });
  }
  // Takes the engine's lock, so it must not be called by a thread that already holds it. The
  // reaper test looks through its held lock instead.
  bool loaded() { return state.lock().value()->has_value(); }
};

// Plays an engine that cannot give up its model at the moment. Its entry keeps counting against
// the budget.
ResidencyUnloader never_unloads() { return [] { return false; }; }

TEST(Residency, SlotNamesInSlotOrder) {
  std::vector<std::string> names;
  // Casting the index ties each name to its enum position, so reordering the slots without the
  // names fails here.
  for (size_t i = 0; i < kSlotCount; ++i) names.emplace_back(residency_slot_name(static_cast<Slot>(i)));
  EXPECT_THAT(names, ElementsAre("text", "image", "speech-to-text", "text-to-speech", "OCR", "3D model",
                                 "image and video"));
}

TEST(Residency, BudgetAndEstimateTruncateAndSaturate) {
  EXPECT_EQ(budget_of(10), 8u);
  EXPECT_EQ(budget_of(11), 8u);  // 8.8 truncated
  EXPECT_EQ(budget_of(0), 0u);
  // Exact integer arithmetic would give a figure ending in 641292. The expected one is 820 higher
  // because the product is taken in floating point, where 0.8 is stored slightly above four
  // fifths.
  EXPECT_EQ(budget_of(std::numeric_limits<uint64_t>::max()), 14757395258967642112ull);
  EXPECT_GT(memory_budget(), 0u);

  // The process id keeps runs going on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("qm-residency-" + std::to_string(::getpid()));
  fs::create_directories(dir / "a-folder");
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // its size is read.
  std::ofstream(dir / "weights.bin") << std::string(1000, 'x');
  std::ofstream(dir / "config.json") << std::string(3, 'x');
  // 1000 + 3 bytes plus a quarter is 1253.75, truncated to 1253. The missing file and the folder
  // add nothing and cause no failure.
  EXPECT_EQ(estimate_model_bytes(dir, {"weights.bin", "config.json", "missing.bin", "a-folder"}), 1253u);
  EXPECT_EQ(estimate_model_bytes(dir, {}), 0u);
  fs::remove_all(dir);
}

TEST(Residency, MemoryErrorMessages) {
  // The arguments are the need, the bytes held by others, the budget and whether to use the busy
  // form. Available is 4.0 - 2.0 = 2.0 GB, and 3.45 rounds to 3.5.
  EXPECT_EQ(memory_error_message(3'450'000'000, 2 * GB, 4 * GB, false),
            "not enough memory: this model needs about 3.5 GB but only 2.0 GB is available (2.0 GB is held by "
            "other on-device models). Try a smaller model.");
  // Held above the budget never shows a negative figure.
  EXPECT_EQ(memory_error_message(GB, 9 * GB, 4 * GB, false),
            "not enough memory: this model needs about 1.0 GB but only 0.0 GB is available (9.0 GB is held by "
            "other on-device models). Try a smaller model.");
  // With the flag set, the held and available figures are left out, since waiting may help where a
  // smaller model is not the only way out.
  EXPECT_EQ(memory_error_message(12 * GB, 0, 4 * GB, true),
            "not enough memory right now: this model needs about 12.0 GB and another on-device model is still "
            "running. Try again once it finishes.");
}

TEST(Residency, EmptyRegistryAdmitsExactlyTheBudget) {
  Fixture f;
  // The limit is inclusive: 10 GB fits a budget of 10 GB.
  ASSERT_TRUE(f.registry.acquire(Slot::text, f.budget, never_unloads()));
  EXPECT_EQ(f.admissions, 1);
  EXPECT_THAT(f.registry.resident_models(), ElementsAre(ResidentInfo{"text", 10 * GB, 0}));
}

TEST(Residency, EmptyRegistryRefusesMoreThanTheBudget) {
  Fixture f;
  // One byte over is refused, although the message rounds both figures to 10.0 GB.
  auto status = f.registry.acquire(Slot::image, f.budget + 1, never_unloads());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.message(),
            "not enough memory: this model needs about 10.0 GB but only 10.0 GB is available (0.0 GB is held by "
            "other on-device models). Try a smaller model.");
  // A refused request leaves no entry behind and does not run the admission hook.
  EXPECT_TRUE(f.registry.resident_models().empty());
  EXPECT_EQ(f.admissions, 0);
}

TEST(Residency, SameSlotIsReplacedWithoutCallingItsUnloader) {
  Fixture f;
  FakeEngine old_model("a");
  ASSERT_TRUE(f.registry.acquire(Slot::text, 6 * GB, old_model.unloader()));
  // 6 + 6 would not fit, but the slot's old figure does not count.
  ASSERT_TRUE(f.registry.acquire(Slot::text, 6 * GB, never_unloads()));
  // Zero drops shows that replacing an entry discards the old unloader without calling it.
  EXPECT_EQ(old_model.drops, 0);
  EXPECT_THAT(f.registry.resident_models(), ElementsAre(ResidentInfo{"text", 6 * GB, 0}));
}

TEST(Residency, EvictsLeastRecentlyUsedFirstAndOnlyAsFarAsNeeded) {
  struct Case {
    uint64_t need;
    bool older_goes, newer_goes;
  };
  // 8 of 10 GB are held. Needing 5, dropping the older 4 is enough, as 4 + 5 = 9. Needing 8, 4 + 8
  // = 12 is still too much, so the newer one goes too.
  for (const Case& c : {Case{5 * GB, true, false}, Case{8 * GB, true, true}}) {
    SCOPED_TRACE(c.need);
    Fixture f;
    log::Capture capture;
    FakeEngine image("sd"), stt("whisper");
    ASSERT_TRUE(f.registry.acquire(Slot::speech_to_text, 4 * GB, stt.unloader()));
    f.now += 1s;
    ASSERT_TRUE(f.registry.acquire(Slot::image, 4 * GB, image.unloader()));
    f.now += 1s;
    f.registry.touch(Slot::image);  // image stays the most recently used
    f.now += 1s;
    ASSERT_TRUE(f.registry.acquire(Slot::text, c.need, never_unloads()));
    EXPECT_EQ(!stt.loaded(), c.older_goes);
    EXPECT_EQ(!image.loaded(), c.newer_goes);
    // Lines are expected in the order of eviction, and the figure in each is the size of the
    // incoming model, not of the 4 GB model that left.
    std::vector<std::string> expected;
    if (c.older_goes)
      expected.push_back(fmt::format("local-ai: evicted the speech-to-text model to make room for text ({:.1f} GB)",
                                     static_cast<double>(c.need) / 1e9));
    if (c.newer_goes)
      expected.push_back(fmt::format("local-ai: evicted the image model to make room for text ({:.1f} GB)",
                                     static_cast<double>(c.need) / 1e9));
    EXPECT_EQ(capture.messages(log::Level::info, kLogTarget), expected);
  }
}

// Memory kept beside a model goes before any model, even a more recently used slot's; a releaser
// that cannot now is passed over, and one that freed its bytes is not asked again.
TEST(Residency, KeptExtrasAreReleasedBeforeAnyModel) {
  Fixture f;
  FakeEngine stt("whisper");
  ASSERT_TRUE(f.registry.acquire(Slot::speech_to_text, 3 * GB, stt.unloader()));
  f.now += 1s;
  ASSERT_TRUE(f.registry.acquire(Slot::text, 5 * GB, never_unloads()));
  int text_asked = 0, image_asked = 0;
  // A releaser returns the number of bytes it freed, and the registry takes them off the slot's
  // figure, here 5 - 2 = 3 GB. An empty result means it cannot release now.
  f.registry.set_releaser(Slot::text, [&]() -> std::optional<uint64_t> {
    ++text_asked;
    return 2 * GB;
  });
  f.registry.set_releaser(Slot::ocr, [&]() -> std::optional<uint64_t> { return 1 * GB; });  // no entry: ignored
  // 3 + 5 held; 4 more needs 2 freed: the text engine's extra goes, whisper stays.
  ASSERT_TRUE(f.registry.acquire(Slot::image, 4 * GB, never_unloads()));
  EXPECT_EQ(text_asked, 1);
  EXPECT_TRUE(stt.loaded());
  // Whisper's 3 and the text model's remaining 3. With the new image model's 4, the budget of 10
  // is now full.
  EXPECT_EQ(f.registry.bytes_except(Slot::image), 6 * GB);
  f.registry.set_releaser(Slot::image, [&]() -> std::optional<uint64_t> {
    ++image_asked;
    return std::nullopt;  // busy
  });
  // Now only a model can make room: the releaser that cannot is asked once, then whisper goes.
  ASSERT_TRUE(f.registry.acquire(Slot::mesh, 3 * GB, never_unloads()));
  // Mesh needs 3 GB. The image releaser is asked and cannot help, the text releaser was already
  // used, so whisper's 3 GB are taken instead.
  EXPECT_EQ(image_asked, 1);
  EXPECT_EQ(text_asked, 1);
  EXPECT_FALSE(stt.loaded());
  // Forgetting the slot forgets its releaser.
  f.registry.forget(Slot::image);
  f.registry.forget(Slot::mesh);
  ASSERT_TRUE(f.registry.acquire(Slot::image, 1 * GB, never_unloads()));
  // The text model's 3 and the new image model's 1 fill the lowered budget, so one more GB would
  // prompt the registry to ask a releaser. The old image releaser must not be called, because its
  // slot was forgotten and acquired anew.
  f.budget = 4 * GB;
  EXPECT_FALSE(f.registry.acquire(Slot::mesh, 1 * GB, never_unloads()).ok());
  EXPECT_EQ(image_asked, 1);
}

TEST(Residency, BusyEngineIsPassedOverAndTheNextOneTried) {
  Fixture f;
  FakeEngine busy("busy"), idle("idle");
  ASSERT_TRUE(f.registry.acquire(Slot::image, 4 * GB, busy.unloader()));
  f.now += 1s;
  ASSERT_TRUE(f.registry.acquire(Slot::ocr, 4 * GB, idle.unloader()));
  f.now += 1s;
  {
    // The image engine is older and is tried first, but its lock is taken, so OCR goes instead: 4
    // + 5 = 9 GB fits. The lock must be released at the end of this block, before loaded() asks
    // for it.
    auto held = busy.state.lock();  // a request is running on the image engine
    ASSERT_TRUE(f.registry.acquire(Slot::text, 5 * GB, never_unloads()));
  }
  EXPECT_TRUE(busy.loaded());
  EXPECT_FALSE(idle.loaded());
  EXPECT_THAT(f.registry.resident_models(),
              ElementsAre(ResidentInfo{"image", 4 * GB, 2}, ResidentInfo{"text", 5 * GB, 0}));
}

TEST(Residency, RefusalKeepsWhatWasEvictedAndGivesTheBusyForm) {
  Fixture f;
  FakeEngine idle("idle"), poisoned("poisoned");
  ASSERT_TRUE(f.registry.acquire(Slot::image, 3 * GB, idle.unloader()));
  ASSERT_TRUE(f.registry.acquire(Slot::media, 3 * GB, never_unloads()));  // a helper job runs
  ASSERT_TRUE(f.registry.acquire(Slot::ocr, 3 * GB, poisoned.unloader()));
  // A poisoned engine's unloader reports failure, so its 3 GB stay on the books just as for a
  // running job.
  poisoned.state.poison();
  // Only the idle image model can go, leaving 6 + 9 = 15 GB against 10. The refusal does not bring
  // the image model back, and the busy wording is used because other models remain.
  auto status = f.registry.acquire(Slot::text, 9 * GB, never_unloads());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.message(),
            "not enough memory right now: this model needs about 9.0 GB and another on-device model is still "
            "running. Try again once it finishes.");
  EXPECT_FALSE(idle.loaded());
  EXPECT_THAT(f.registry.resident_models(),
              ElementsAre(ResidentInfo{"OCR", 3 * GB, 0}, ResidentInfo{"image and video", 3 * GB, 0}));
}

TEST(Residency, PlainFormWhenEverythingElseWasUnloaded) {
  Fixture f;
  FakeEngine idle("idle");
  ASSERT_TRUE(f.registry.acquire(Slot::image, 3 * GB, idle.unloader()));
  // 11 GB can never fit a budget of 10, yet the idle model is still evicted before the refusal.
  // With nothing left in other slots the plain wording is used, and the held figure is 0.0.
  auto status = f.registry.acquire(Slot::text, 11 * GB, never_unloads());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.message(),
            "not enough memory: this model needs about 11.0 GB but only 10.0 GB is available (0.0 GB is held by "
            "other on-device models). Try a smaller model.");
  EXPECT_FALSE(idle.loaded());
  EXPECT_TRUE(f.registry.resident_models().empty());
}

TEST(Residency, LimitsOffStillEvictsFirstThenAdmitsOverBudget) {
  Fixture f;
  log::Capture capture;
  f.registry.set_over_budget_allowed(true);
  FakeEngine idle("idle");
  ASSERT_TRUE(f.registry.acquire(Slot::image, 3 * GB, idle.unloader()));
  f.now += 1s;
  ASSERT_TRUE(f.registry.acquire(Slot::media, 4 * GB, never_unloads()));
  // 3 + 4 are held and 8 more are wanted. The idle image model is dropped first, and the remaining
  // 4 + 8 = 12 GB is then admitted with a warning.
  ASSERT_TRUE(f.registry.acquire(Slot::mesh, 8 * GB, never_unloads()));
  EXPECT_FALSE(idle.loaded());
  EXPECT_THAT(capture.messages(log::Level::warn, kLogTarget),
              ElementsAre("local-ai: loading the 3D model model (8.0 GB) over the memory budget, as the writer chose"));
  EXPECT_THAT(f.registry.resident_models(),
              ElementsAre(ResidentInfo{"3D model", 8 * GB, 0}, ResidentInfo{"image and video", 4 * GB, 0}));

  // Switching the limits back on brings refusals back.
  f.registry.set_over_budget_allowed(false);
  EXPECT_FALSE(f.registry.acquire(Slot::text, GB, never_unloads()));
}

TEST(Residency, SetBytesTouchForgetAndBytesExcept) {
  Fixture f;
  FakeEngine text("t");
  ASSERT_TRUE(f.registry.acquire(Slot::text, 2 * GB, text.unloader()));
  ASSERT_TRUE(f.registry.acquire(Slot::image, 3 * GB, never_unloads()));
  f.registry.set_bytes(Slot::text, 5 * GB);
  f.registry.set_bytes(Slot::ocr, 7 * GB);  // no entry: nothing happens
  // Text now counts 5 and image 3. Leaving out text gives 3, while leaving out OCR, which has no
  // entry, gives the full 8.
  EXPECT_EQ(f.registry.bytes_except(Slot::text), 3 * GB);
  EXPECT_EQ(f.registry.bytes_except(Slot::ocr), 8 * GB);

  // Idle time is reported in whole seconds, so 90.9 s shows as 90 for the untouched text slot.
  f.now += 90s + 900ms;
  f.registry.touch(Slot::image);
  f.registry.touch(Slot::mesh);  // no entry
  EXPECT_THAT(f.registry.resident_models(),
              ElementsAre(ResidentInfo{"image", 3 * GB, 0}, ResidentInfo{"text", 5 * GB, 90}));

  f.registry.forget(Slot::text);
  EXPECT_EQ(text.drops, 0);  // forgetting never calls the unloader
  EXPECT_THAT(f.registry.resident_models(), ElementsAre(ResidentInfo{"image", 3 * GB, 0}));
}

TEST(Residency, StatusIsSortedByDisplayName) {
  Fixture f;
  f.budget = 100 * GB;
  // Gives each slot a tiny size under a large budget, so nothing is evicted and the list holds all
  // of them.
  for (size_t i = 0; i < kSlotCount; ++i) ASSERT_TRUE(f.registry.acquire(static_cast<Slot>(i), i + 1, never_unloads()));
  std::vector<std::string> order;
  for (const auto& info : f.registry.resident_models()) order.push_back(info.slot);
  // The order is by character code, so digits and capitals come before lower case, and image comes
  // before the longer image and video.
  EXPECT_THAT(order, ElementsAre("3D model", "OCR", "image", "image and video", "speech-to-text", "text",
                                 "text-to-speech"));
}

TEST(Residency, ReaperUnloadsModelsIdleForTenMinutes) {
  Fixture f;
  log::Capture capture;
  FakeEngine image("sd"), stt("whisper"), busy("busy");
  ASSERT_TRUE(f.registry.acquire(Slot::image, GB, image.unloader()));
  ASSERT_TRUE(f.registry.acquire(Slot::text_to_speech, GB, busy.unloader()));
  ASSERT_TRUE(f.registry.acquire(Slot::media, GB, never_unloads()));
  f.now += 1s;
  ASSERT_TRUE(f.registry.acquire(Slot::speech_to_text, GB, stt.unloader()));
  // The idle limit is inclusive: models at exactly 600 s are due, and the one at 599 s is not.
  f.now += 599s;  // image, tts and media exactly 600 s idle, stt 599 s

  auto held = busy.state.lock();
  f.registry.reap_idle_pass();
  EXPECT_FALSE(image.loaded());
  EXPECT_TRUE(stt.loaded());
  EXPECT_TRUE(held.value()->has_value());
  EXPECT_THAT(capture.messages(log::Level::info, kLogTarget), ElementsAre("local-ai: unloaded the idle image model"));

  // A later pass takes the engine that was busy and the one that became idle; helper jobs stay.
  held.value().unlock();
  // Speech-to-text is now 629 s idle and due. The media slot is due as well, but its unloader
  // refuses, so it remains with 600 + 30 = 630 s.
  f.now += 30s;
  f.registry.reap_idle_pass();
  EXPECT_FALSE(busy.loaded());
  EXPECT_FALSE(stt.loaded());
  EXPECT_THAT(f.registry.resident_models(), ElementsAre(ResidentInfo{"image and video", GB, 630}));
}

TEST(Residency, PoisonedRegistry) {
  Fixture f;
  FakeEngine image("sd");
  ASSERT_TRUE(f.registry.acquire(Slot::image, GB, image.unloader()));
  f.registry.poison_for_tests();
  auto status = f.registry.acquire(Slot::text, GB, never_unloads());
  ASSERT_FALSE(status);
  // Acquire is the only call here that reports the poisoning. The updates below do nothing, and
  // the queries answer 0 and an empty list.
  EXPECT_EQ(status.message(), "model residency registry poisoned");
  f.registry.set_bytes(Slot::image, 5);
  f.registry.touch(Slot::image);
  f.registry.forget(Slot::image);
  EXPECT_EQ(f.registry.bytes_except(Slot::text), 0u);
  EXPECT_TRUE(f.registry.resident_models().empty());
  // An hour is well past the idle limit, so the image model survives only because the pass leaves
  // a poisoned registry alone.
  f.now += 1h;
  f.registry.reap_idle_pass();
  EXPECT_TRUE(image.loaded());
  EXPECT_EQ(f.admissions, 1);
}

TEST(Residency, UnloaderThatThrowsPoisonsTheRegistry) {
  Fixture f;
  ASSERT_TRUE(f.registry.acquire(Slot::image, 6 * GB, [] () -> bool { throw std::runtime_error("broken engine"); }));
  // 6 + 6 GB exceeds the budget, which forces the call to the throwing unloader. The exception
  // reaches the caller, and the registry stays poisoned afterwards.
  EXPECT_THROW((void)f.registry.acquire(Slot::text, 6 * GB, never_unloads()), std::runtime_error);
  // 6 + 1 GB would fit, so this refusal comes from the poisoning and not from a lack of memory.
  auto status = f.registry.acquire(Slot::text, GB, never_unloads());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.message(), "model residency registry poisoned");
}

TEST(Residency, TryLockUnloaderCases) {
  // A state that was never registered has nothing to drop.
  auto missing = try_lock_unloader<int>([]() -> Guarded<int>* { return nullptr; }, [](int&) {});
  EXPECT_TRUE(missing());

  FakeEngine engine("m");
  auto unloader = engine.unloader();
  {
    auto held = engine.state.lock();
    EXPECT_FALSE(unloader());
  }
  EXPECT_TRUE(engine.loaded());
  EXPECT_TRUE(unloader());
  EXPECT_FALSE(engine.loaded());
  // Poisoning makes the unloader report failure without running the drop, so the count stays at
  // the single drop from before.
  engine.state.poison();
  EXPECT_FALSE(unloader());
  EXPECT_EQ(engine.drops, 1);
}

// An engine holding its own lock while it waits for the registry must not stall an eviction that
// wants its model: the unloader only tries the lock.
TEST(Residency, EvictionNeverWaitsForABusyEngine) {
  Fixture f;
  FakeEngine engine("m");
  ASSERT_TRUE(f.registry.acquire(Slot::image, 8 * GB, engine.unloader()));

  std::mutex m;
  std::condition_variable cv;
  // All three flags are guarded by m. The worker first signals that it holds the engine, is then
  // let go towards the registry, and keeps the engine until evicted is set.
  bool holding = false, release = false, evicted = false;
  std::thread worker([&] {
    auto held = engine.state.lock();
    {
      std::unique_lock l(m);
      holding = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }
    f.registry.touch(Slot::image);  // may wait for the registry while holding the engine's lock
    // The engine stays busy until the eviction attempt is over, however the two interleave.
    std::unique_lock l(m);
    cv.wait(l, [&] { return evicted; });
  });
  {
    std::unique_lock l(m);
    // Waits until the worker really has the engine's lock. Otherwise the acquire below could find
    // the engine idle and evict it.
    cv.wait(l, [&] { return holding; });
    release = true;
    cv.notify_all();
  }
  // 8 + 4 GB exceeds 10, so the registry wants the image model. If its unloader waited for the
  // engine's lock while the worker waited in touch, neither could go on.
  auto status = f.registry.acquire(Slot::text, 4 * GB, never_unloads());
  {
    std::lock_guard l(m);
    // Marks the attempt as over, whatever its result; in this test nothing was evicted.
    evicted = true;
  }
  cv.notify_all();
  // Joining comes before the assertions because a failed ASSERT returns at once, and destroying a
  // thread that has not been joined ends the program. It also frees the engine's lock, which
  // loaded() needs.
  worker.join();
  ASSERT_FALSE(status);
  EXPECT_THAT(status.message(), ::testing::StartsWith("not enough memory right now"));
  EXPECT_TRUE(engine.loaded());
}

TEST(Residency, ProcessRegistryAndTheLimitsCommand) {
  log::Capture capture;
  // The argument says whether limits are enforced, so false allows going over budget. The sense is
  // the reverse of over_budget_allowed.
  ASSERT_TRUE(local_ai_set_memory_limits(false));
  EXPECT_TRUE(over_budget_allowed());
  // Larger than any machine: admitted only because the limits are off.
  ASSERT_TRUE(residency_acquire(Slot::mesh, std::numeric_limits<uint64_t>::max() / 2, never_unloads()));
  EXPECT_EQ(resident_models().size(), 1u);
  // Clears the shared registry, so that the check for an empty list after the refusal below shows
  // that the refused request left no entry.
  residency_forget(Slot::mesh);

  // Also puts the process-wide setting back to enforced for whatever runs later in the same
  // process.
  ASSERT_TRUE(local_ai_set_memory_limits(true));
  EXPECT_FALSE(over_budget_allowed());
  EXPECT_FALSE(residency_acquire(Slot::mesh, std::numeric_limits<uint64_t>::max() / 2, never_unloads()));
  EXPECT_TRUE(resident_models().empty());
  EXPECT_THAT(capture.messages(log::Level::info, kLogTarget),
              ElementsAre("local-ai: memory limits off (use anyway)", "local-ai: memory limits enforced"));

  // The first admission started the reaper; it starts only once per process.
  EXPECT_FALSE(ensure_idle_reaper());
}

}  // namespace
}  // namespace qm::local_ai::residency
