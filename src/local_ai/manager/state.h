// LocalAiState: the text-generation state registered once at start-up. It holds the one text
// engine behind the engine lock, the busy flag, the cancel registry of running generations, the
// download registry and the generation-id counter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/guarded.h"
#include "local_ai/engine/engine.h"
#include "local_ai/progress/heartbeat.h"

namespace qm::local_ai {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The generation threads that are running. A thread outlives its final record by a few steps (it
// forgets its id, counts what the engine holds, lets go of its share of the engine), so whoever ends
// the state waits for them: a process that ends right after a generation must not tear down what
// those steps touch.
class GenerationThreads {
 public:
  void started() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  // The thread's very last step.
  void ended() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }
  // Ends the count when the thread's body leaves its scope, however it leaves (an exception the
  // thread's guard catches included): a count left behind would hold the state's end for ever.
  class Ending {
   public:
    explicit Ending(GenerationThreads& threads) : threads_(threads) {}
    ~Ending() { threads_.ended(); }
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;

   private:
    GenerationThreads& threads_;
  };
  void wait_all_ended() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

struct LocalAiState {
  LocalAiState() = default;
  LocalAiState(const LocalAiState&) = delete;
  LocalAiState& operator=(const LocalAiState&) = delete;
  // Cancels the generations still running and waits until their threads have ended.
  ~LocalAiState() {
    if (auto registry = cancel_registry->lock())
      for (auto& [id, flag] : **registry) flag->store(true);
    generation_threads->wait_all_ended();
  }

  SharedEngine engine = make_shared_engine();
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  // Generation id -> its cancel flag, from the command until the generation thread ends.
  std::shared_ptr<Guarded<std::map<uint32_t, CancelFlag>>> cancel_registry =
      std::make_shared<Guarded<std::map<uint32_t, CancelFlag>>>("cancel registry");
  // Download key (the destination path text) -> its cancel flag; shared by downloads and imports.
  Guarded<std::map<std::string, CancelFlag>> download_registry{"download registry"};
  // Each generation takes the current value and adds one (wrapping).
  std::atomic<uint32_t> next_generation_id{1};
  std::shared_ptr<GenerationThreads> generation_threads = std::make_shared<GenerationThreads>();
  // The heartbeat's period; shorter only in tests.
  std::chrono::milliseconds heartbeat_period = kHeartbeatPeriod;
};

}  // namespace qm::local_ai
