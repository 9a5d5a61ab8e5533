// Model residency: one process-wide table of the models every on-device engine holds in memory.
//
// An engine asks for room before it loads (`residency_acquire`), touches its slot after each use,
// and forgets the slot when it drops its model by itself. When the models would not fit the memory
// budget, the registry asks other engines to drop theirs, least recently used first, through the
// unloader each engine registered. Memory an engine keeps beside its model only to be faster (a
// generation context kept for the next generation) is released first, through the releaser the
// engine registered, before any model is asked to go. Unloaders and releasers only ever try an engine's lock, so the registry never
// waits for an engine and a busy engine keeps its model. An idle reaper drops models unused for ten
// minutes. The page can switch the budget off ("use anyway").
//
// Lock order: an engine's own lock first, then the registry's. An unloader runs with the registry's
// lock held and must not call back into the registry.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"
#include "local_ai/records/models.h"

namespace qm::local_ai::residency {

inline constexpr std::string_view kLogTarget = "quill_moor_lib::local_ai::residency";

// One slot per kind of engine; the registry holds at most one model per slot.
enum class ResidencySlot : uint8_t {
  text = 0,            // the text engine (also the decision model and GGUF text recognition)
  image = 1,           // image generation
  speech_to_text = 2,  // speech recognition
  text_to_speech = 3,  // speech synthesis
  ocr = 4,             // text recognition on the tensor library
  mesh = 5,            // image-to-3D
  media = 6,           // media jobs run by helper programs
};
inline constexpr size_t kSlotCount = 7;

// "text", "image", "speech-to-text", "text-to-speech", "OCR", "3D model", "image and video".
std::string_view residency_slot_name(ResidencySlot slot);

// Asks an engine to drop its model. True: the model is gone (or there was nothing to drop). False:
// it cannot be dropped now (busy, lock poisoned, or a running helper program). Never waits.
using ResidencyUnloader = std::function<bool()>;

// Asks an engine to drop what it keeps beside its model. The bytes freed (0 when nothing was kept),
// or nothing when it cannot now (busy, lock poisoned). Never waits.
using ResidencyReleaser = std::function<std::optional<uint64_t>()>;

// One line of the status report: the slot's display name, its bytes and the whole seconds since its
// last use (truncated).
using ResidentInfo = qm::local_ai::ResidentInfo;

inline constexpr double kBudgetFraction = 0.8;
inline constexpr double kEstimateFactor = 1.25;
inline constexpr std::chrono::seconds kIdleLimit{600};
inline constexpr std::chrono::seconds kReaperInterval{30};

// The available memory the system reports now (MemAvailable, or the total when there is no such
// figure); 0 when it cannot be read.
uint64_t available_memory();
// 0.8 times the given available bytes, truncated and saturating.
uint64_t budget_of(uint64_t available);
// The budget for models now: 0.8 times the available memory, asked afresh on every call.
uint64_t memory_budget();

// 1.25 times the summed sizes of the named files in the folder (a file that is missing or cannot be
// examined counts 0), truncated and saturating.
uint64_t estimate_model_bytes(const std::filesystem::path& folder, const std::vector<std::string>& files);

// The refusal the page shows when a model does not fit (sizes in GB with one decimal).
std::string memory_error_message(uint64_t need, uint64_t held, uint64_t budget, bool some_busy);

// The table itself. The process has one (`residency_registry()`); tests make their own with a fake
// clock, budget and reaper hook.
class Registry {
 public:
  using Clock = std::chrono::steady_clock;

  struct Hooks {
    std::function<Clock::time_point()> now;  // the monotonic clock of last-use times
    std::function<uint64_t()> budget;        // asked once per acquisition, outside the lock
    std::function<void()> after_admit;       // runs after every admission (starts the reaper)
  };

  Registry();  // the process's clock, memory budget and idle reaper
  explicit Registry(Hooks hooks);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Makes room for `bytes` in `slot` and registers the model with its unloader; or the message for
  // the user ("model residency registry poisoned", or a `memory_error_message`).
  Status acquire(ResidencySlot slot, uint64_t bytes, ResidencyUnloader unloader);
  void set_bytes(ResidencySlot slot, uint64_t bytes);
  // Registers the releaser of a resident slot's kept extra memory (ignored when the slot is empty);
  // it stays until it frees something or the slot's entry goes.
  void set_releaser(ResidencySlot slot, ResidencyReleaser releaser);
  void touch(ResidencySlot slot);
  // Removes the slot's entry without calling its unloader.
  void forget(ResidencySlot slot);
  // Bytes held by every slot but this one; 0 when the lock is poisoned.
  uint64_t bytes_except(ResidencySlot slot);
  // One line per entry, sorted by display name (byte order); empty when the lock is poisoned.
  std::vector<ResidentInfo> resident_models();
  // One pass of the idle reaper: unloads every model idle for 600 seconds or more whose engine lets
  // it go. Skipped when the lock is poisoned.
  void reap_idle_pass();

  bool over_budget_allowed() const { return over_budget_allowed_.load(); }
  void set_over_budget_allowed(bool allowed) { over_budget_allowed_.store(allowed); }

  // For tests of the "... poisoned" branches.
  void poison_for_tests() { table_.poison(); }

 private:
  struct Entry {
    Clock::time_point last_use;
    ResidencyUnloader unloader;
    uint64_t bytes = 0;
    ResidencyReleaser releaser;
  };
  using Entries = std::array<std::optional<Entry>, kSlotCount>;

  Hooks hooks_;
  Guarded<Entries> table_{"model residency registry"};
  std::atomic<bool> over_budget_allowed_{false};
};

// The process-wide registry, made on first use and alive until the process ends.
Registry& residency_registry();

Status residency_acquire(ResidencySlot slot, uint64_t bytes, ResidencyUnloader unloader);
void residency_set_bytes(ResidencySlot slot, uint64_t bytes);
void residency_set_releaser(ResidencySlot slot, ResidencyReleaser releaser);
void residency_touch(ResidencySlot slot);
void residency_forget(ResidencySlot slot);
uint64_t resident_bytes_except(ResidencySlot slot);
std::vector<ResidentInfo> resident_models();

// The limits-off switch ("use anyway"); false at start of every run, never stored.
bool over_budget_allowed();

// Starts the idle reaper of the process-wide registry the first time it is called; later calls do
// nothing. Answers whether this call started it.
bool ensure_idle_reaper();

// Command "local_ai_set_memory_limits" (inline): `enforced` false switches the budget off.
Status local_ai_set_memory_limits(bool enforced);

// The unloader of an engine whose loaded model sits behind a `Guarded` state: finds the state (a
// state that was never registered answers true), tries its lock without waiting, and when it gets
// it drops the model and answers true; a lock held by someone else or poisoned answers false.
template <typename State>
ResidencyUnloader try_lock_unloader(std::function<Guarded<State>*()> find_state, std::function<void(State&)> drop) {
  return [find_state = std::move(find_state), drop = std::move(drop)]() -> bool {
    Guarded<State>* state = find_state();
    if (state == nullptr) return true;
    auto attempt = state->try_lock();
    if (!attempt.ok() || !attempt.value().has_value()) return false;
    drop(**attempt.value());
    return true;
  };
}

}  // namespace qm::local_ai::residency
