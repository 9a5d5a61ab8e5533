/*
 * Decides whether another model may load: acquire adds the wanted bytes to the sum of the table,
 * compares that with the budget, frees other entries until it fits and then records the newcomer.
 * The free functions near the end forward to one shared Registry. Its admission hook starts the
 * reaper thread, which calls reap_idle_pass on that same registry. The table is reached only under
 * its lock, and unloaders and releasers run while it is held. An engine must be admitted first,
 * because set_bytes, set_releaser and touch do nothing on an empty slot.
 */
#include "local_ai/residency/residency.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/thread.h"

namespace qm::local_ai::residency {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// The test subtracts instead of adding, so it cannot overflow itself. A sum that stuck at the
// maximum reads as too large, where a wrapped one would look small and pass the budget.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// A double truncated to whole bytes, clamped to 0 and to the largest 64-bit value.
uint64_t to_bytes(double value) {
  // Written as a negated comparison so that NaN also gives 0.
  if (!(value > 0.0)) return 0;
  // The constant is 2^64, the first double too large for the type; casting it or anything above
  // would be undefined.
  if (value >= 18446744073709551616.0) return kMaxU64;
  return static_cast<uint64_t>(value);
}

// Decimal gigabytes, not 2^30: 2340000000 bytes gives "2.3".
std::string gb(uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1e9); }

std::string slot_text(size_t index) { return std::string(residency_slot_name(static_cast<ResidencySlot>(index))); }

// Reads "<Key>: <n> kB" from /proc/meminfo.
std::optional<uint64_t> meminfo_bytes(const std::string& text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // The colon must follow the key directly, so a longer field name that merely begins with the
    // key does not match.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      uint64_t value = 0;
      bool any = false;
      // Skips the padding, reads the first run of digits and stops at the character after it.
      // "MemAvailable:   2048 kB" yields 2048, returned as 2097152 bytes. A matching line without
      // digits is passed over and the search goes on.
      for (char c : line.substr(key.size() + 1)) {
        if (c >= '0' && c <= '9') {
          value = value * 10 + static_cast<uint64_t>(c - '0');
          any = true;
        } else if (any) {
          break;
        }
      }
      if (any) return value * 1024;
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string_view residency_slot_name(ResidencySlot slot) {
  switch (slot) {
    case ResidencySlot::text: return "text";
    case ResidencySlot::image: return "image";
    case ResidencySlot::speech_to_text: return "speech-to-text";
    case ResidencySlot::text_to_speech: return "text-to-speech";
    case ResidencySlot::ocr: return "OCR";
    case ResidencySlot::mesh: return "3D model";
    case ResidencySlot::media: return "image and video";
  }
  // Reached only by a value cast from outside the enumerators.
  return "unknown";
}

uint64_t available_memory() {
  // A file that cannot be opened leaves the text empty, so both lookups fail and the result is 0.
  // The budget is then 0 too, and a model of any size above 0 does not fit.
  std::ifstream in("/proc/meminfo");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (auto available = meminfo_bytes(text, "MemAvailable")) return *available;
  return meminfo_bytes(text, "MemTotal").value_or(0);
}

uint64_t budget_of(uint64_t available) { return to_bytes(static_cast<double>(available) * kBudgetFraction); }

uint64_t memory_budget() { return budget_of(available_memory()); }

uint64_t estimate_model_bytes(const fs::path& folder, const std::vector<std::string>& files) {
  uint64_t sum = 0;
  for (const auto& name : files) {
    std::error_code ec;
    // The error code must be tested before the size is used: on failure file_size returns the
    // largest value, which would swamp the sum.
    const uintmax_t size = fs::file_size(folder / name, ec);
    if (!ec) sum = saturating_add(sum, static_cast<uint64_t>(size));
  }
  return to_bytes(static_cast<double>(sum) * kEstimateFactor);
}

std::string memory_error_message(uint64_t need, uint64_t held, uint64_t budget, bool some_busy) {
  if (some_busy) {
    return "not enough memory right now: this model needs about " + gb(need) +
           " GB and another on-device model is still running. Try again once it finishes.";
  }
  // What is held can exceed the budget, since the budget follows available memory and loads may be
  // let through over it. Unsigned subtraction would then wrap, so the remainder stops at 0.
  const uint64_t left = budget > held ? budget - held : 0;
  return "not enough memory: this model needs about " + gb(need) + " GB but only " + gb(left) +
         " GB is available (" + gb(held) + " GB is held by other on-device models). Try a smaller model.";
}

Registry::Registry()
    : Registry(Hooks{[] { return Clock::now(); }, [] { return memory_budget(); }, [] { ensure_idle_reaper(); }}) {}

Registry::Registry(Hooks hooks) : hooks_(std::move(hooks)) {}

Status Registry::acquire(ResidencySlot slot, uint64_t need, ResidencyUnloader unloader) {
  // Asked before the lock is taken, so reading system memory does not hold up other engines.
  const uint64_t budget = hooks_.budget();
  QM_TRY(auto table, table_.lock());
  auto& entries = *table;
  // The slot is emptied without calling its old unloader, and stays empty if the request is
  // refused. Being empty, it also cannot be picked below, so the requesting engine is not asked to
  // unload itself.
  const size_t own = static_cast<size_t>(slot);
  // A slot's old figure never counts against its new model.
  entries[own].reset();

  auto held_now = [&entries] {
    uint64_t held = 0;
    for (const auto& entry : entries)
      if (entry) held = saturating_add(held, entry->bytes);
    return held;
  };

  // These marks make the loop end. Each round that does not fit uses up a releaser, marks it
  // refused, empties an entry or marks it skipped, so a slot costs at most two rounds.
  std::array<bool, kSlotCount> skipped{};
  std::array<bool, kSlotCount> release_refused{};
  bool fits = false;
  // With budget 10, need 6, A holding 5 (2 of it extra) and B holding 3, the total is 14.
  // Releasing the extra leaves 12, and evicting B, if it was used least recently, leaves 9, which
  // fits. The sum is taken anew each round because both steps change the entries.
  for (;;) {
    if (saturating_add(need, held_now()) <= budget) {
      fits = true;
      break;
    }
    // Kept extras go first, least recently used first; only then whole models.
    std::optional<size_t> oldest_extra;
    for (size_t i = 0; i < kSlotCount; ++i) {
      if (!entries[i] || !entries[i]->releaser || release_refused[i]) continue;
      // The strict comparison gives a tie to the lower slot number.
      if (!oldest_extra || entries[i]->last_use < entries[*oldest_extra]->last_use) oldest_extra = i;
    }
    if (oldest_extra) {
      auto& entry = *entries[*oldest_extra];
      // An answer of 0 bytes is still an answer and takes this branch; only an empty optional
      // counts as a refusal.
      if (const auto freed = entry.releaser()) {
        // The engine may report more than was recorded for it, so the figure stops at 0 instead of
        // wrapping.
        entry.bytes = entry.bytes > *freed ? entry.bytes - *freed : 0;
        // Without this the same entry would be chosen again in the next round. The engine has to
        // register a releaser again once it keeps new extras.
        entry.releaser = nullptr;
        log::info(kLogTarget, "local-ai: released {} GB kept by the {} engine to make room for {}", gb(*freed),
                  slot_text(*oldest_extra), residency_slot_name(slot));
      } else {
        release_refused[*oldest_extra] = true;
      }
      continue;
    }
    std::optional<size_t> oldest;
    for (size_t i = 0; i < kSlotCount; ++i) {
      if (!entries[i] || skipped[i]) continue;
      if (!oldest || entries[i]->last_use < entries[*oldest]->last_use) oldest = i;
    }
    // Every entry still in the table has refused to go.
    if (!oldest) break;
    if (entries[*oldest]->unloader()) {
      log::info(kLogTarget, "local-ai: evicted the {} model to make room for {} ({} GB)", slot_text(*oldest),
                residency_slot_name(slot), gb(need));
      entries[*oldest].reset();
    } else {
      skipped[*oldest] = true;
    }
  }

  // The limits switch is consulted only here, after eviction was tried, so "use anyway" still
  // drops idle models first. Models already evicted are not brought back on a refusal. If none was
  // skipped the table is empty, and the message offers the whole budget.
  if (!fits) {
    const uint64_t held = held_now();
    if (!over_budget_allowed()) {
      const bool some_busy = std::any_of(skipped.begin(), skipped.end(), [](bool s) { return s; });
      return fail(memory_error_message(need, held, budget, some_busy));
    }
    log::warn(kLogTarget, "local-ai: loading the {} model ({} GB) over the memory budget, as the writer chose",
              residency_slot_name(slot), gb(need));
  }

  // The requested size stands until set_bytes replaces it, and the releaser starts out empty.
  entries[own] = Entry{hooks_.now(), std::move(unloader), need, nullptr};
  // Unlocked before the hook, so that the hook can use the registry itself.
  table.unlock();
  if (hooks_.after_admit) hooks_.after_admit();
  return ok();
}

void Registry::set_bytes(ResidencySlot slot, uint64_t bytes) {
  auto table = table_.lock();
  if (!table) return;
  auto& entry = (**table)[static_cast<size_t>(slot)];
  // Only the figure changes: nothing is evicted and the budget is not checked until the next
  // admission.
  if (entry) entry->bytes = bytes;
}

void Registry::set_releaser(ResidencySlot slot, ResidencyReleaser releaser) {
  auto table = table_.lock();
  if (!table) return;
  auto& entry = (**table)[static_cast<size_t>(slot)];
  if (entry) entry->releaser = std::move(releaser);
}

void Registry::touch(ResidencySlot slot) {
  auto table = table_.lock();
  if (!table) return;
  auto& entry = (**table)[static_cast<size_t>(slot)];
  if (entry) entry->last_use = hooks_.now();
}

void Registry::forget(ResidencySlot slot) {
  auto table = table_.lock();
  if (!table) return;
  (**table)[static_cast<size_t>(slot)].reset();
}

uint64_t Registry::bytes_except(ResidencySlot slot) {
  auto table = table_.lock();
  if (!table) return 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < kSlotCount; ++i) {
    const auto& entry = (**table)[i];
    if (entry && i != static_cast<size_t>(slot)) sum = saturating_add(sum, entry->bytes);
  }
  return sum;
}

std::vector<ResidentInfo> Registry::resident_models() {
  std::vector<ResidentInfo> out;
  auto table = table_.lock();
  if (!table) return out;
  const auto now = hooks_.now();
  for (size_t i = 0; i < kSlotCount; ++i) {
    const auto& entry = (**table)[i];
    if (!entry) continue;
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - entry->last_use).count();
    // A last use later than now would give a negative count, which the cast would turn into a huge
    // number; it is shown as 0.
    out.push_back(ResidentInfo{slot_text(i), entry->bytes, idle > 0 ? static_cast<uint64_t>(idle) : 0});
  }
  // In byte order digits and capitals come before small letters: "3D model", "OCR", then "image".
  std::sort(out.begin(), out.end(), [](const ResidentInfo& a, const ResidentInfo& b) { return a.slot < b.slot; });
  return out;
}

// An engine that refuses keeps its entry and its last-use time, so the next pass asks it again.
// With a limit of 600 seconds and passes about 30 apart, a model that is free to go usually leaves
// after 600 to 630 idle seconds.
void Registry::reap_idle_pass() {
  auto table = table_.lock();
  if (!table) return;
  auto& entries = **table;
  const auto now = hooks_.now();
  std::vector<size_t> idle;
  for (size_t i = 0; i < kSlotCount; ++i)
    if (entries[i] && now - entries[i]->last_use >= kIdleLimit) idle.push_back(i);
  for (size_t i : idle) {
    if (!entries[i]) continue;
    if (entries[i]->unloader()) {
      log::info(kLogTarget, "local-ai: unloaded the idle {} model", slot_text(i));
      entries[i].reset();
    }
  }
}

Registry& residency_registry() {
  // Never destroyed: engines and the reaper may still call it while the process ends.
  static Registry* registry = new Registry();
  return *registry;
}

Status residency_acquire(ResidencySlot slot, uint64_t bytes, ResidencyUnloader unloader) {
  return residency_registry().acquire(slot, bytes, std::move(unloader));
}
void residency_set_bytes(ResidencySlot slot, uint64_t bytes) { residency_registry().set_bytes(slot, bytes); }
void residency_set_releaser(ResidencySlot slot, ResidencyReleaser releaser) {
  residency_registry().set_releaser(slot, std::move(releaser));
}
void residency_touch(ResidencySlot slot) { residency_registry().touch(slot); }
void residency_forget(ResidencySlot slot) { residency_registry().forget(slot); }
uint64_t resident_bytes_except(ResidencySlot slot) { return residency_registry().bytes_except(slot); }
std::vector<ResidentInfo> resident_models() { return residency_registry().resident_models(); }

bool over_budget_allowed() { return residency_registry().over_budget_allowed(); }

bool ensure_idle_reaper() {
  static std::atomic<bool> started{false};
  // The exchange sets the flag and returns its old value in one step, so of several simultaneous
  // callers only one goes on to start a thread.
  if (started.exchange(true)) return false;
  auto thread = spawn_thread({"local-ai-idle-reaper"}, [] {
    for (;;) {
      std::this_thread::sleep_for(kReaperInterval);
      residency_registry().reap_idle_pass();
    }
  });
  if (!thread) {
    // Let a later admission try again.
    started.store(false);
    return false;
  }
  // Runs for the life of the process; exit does not wait for it.
  thread->detach();
  return true;
}

Status local_ai_set_memory_limits(bool enforced) {
  // Takes effect at the next admission or load plan; switching the limits back on evicts nothing
  // by itself.
  residency_registry().set_over_budget_allowed(!enforced);
  log::info(kLogTarget, "local-ai: memory limits {}", enforced ? "enforced" : "off (use anyway)");
  return ok();
}

}  // namespace qm::local_ai::residency
