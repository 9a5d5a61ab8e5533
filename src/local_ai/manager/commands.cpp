/*
 * Runs text generations on detached threads and lets the caller cancel them or query their state.
 * A start request checks the file, takes an id and offers the work to the pool if there is one; if
 * the pool doesn't serve it, a cancel flag is registered and a new thread takes over the job. That
 * thread waits for the engine lock, runs the generation and reports through the heartbeat's sink.
 * The busy flag and the cancel registry are shared between the state and its jobs.
 */
#include "local_ai/manager/commands.h"

#include "core/log.h"
#include "core/panic.h"
#include "core/thread.h"
#include "local_ai/engine/services.h"
#include "local_ai/manager/model_files.h"
#include "local_ai/residency/residency.h"
#include "records/records.h"

namespace qm::local_ai {

void generation_thread(GenerationJob job) {
  auto heartbeat = std::make_shared<HeartbeatState>();
  // Started before the lock is requested, so it also covers the wait for an engine in use.
  auto beat = start_heartbeat(job.page, heartbeat, job.heartbeat_period);
  if (!beat) log::warn(kProgressLogTarget, "local-ai: heartbeat thread failed to start");
  HeartbeatSink sink(job.page, heartbeat);

  const auto forget_id = [&] {
    if (auto reg = job.cancel_registry->lock()) (*reg)->erase(job.id);
  };
  {
    auto engine = job.engine->lock();
    if (!engine) {
      sink.send(GenEvent{GenError{engine.message()}});
      forget_id();
    } else {
      heartbeat->engine_acquired.store(1);
      job.busy->store(true);
      Status result = ok();
      // A panic inside the run must not leave the busy flag set or the page without a final record.
      const auto panicked = guard_entry([&] {
        result = run_generation(**engine, job.model_file, job.model_path, job.request, *job.cancel, sink, job.engine);
      });
      if (panicked) {
        // The engine may be half-updated: later tasks must see the lock as poisoned.
        job.engine->poison();
        result = fail(panicked->report());
      }
      job.busy->store(false);
      const auto& services = engine_services();
      // The engine lock is still held here, so the byte count can't be changed by the next
      // generation while it is reported.
      if ((*engine)->model) services.residency_set_text_bytes((*engine)->resident_bytes);
      services.residency_touch_text();
      if (!result) sink.send(GenEvent{GenError{result.message()}});
      forget_id();
    }
  }
  heartbeat->finish();
  if (beat) beat->detach();
}

Result<uint32_t> local_ai_generate(LocalAiState& state, const GenerateRequest& request, GenChannel on_event,
                                   const LocalAiCommandEnv& env) {
  QM_TRY(const std::string file, check_model_file_name(request.model_file));
  QM_TRY(const std::filesystem::path dir, models_dir());
  const std::filesystem::path path = dir / file;
  std::error_code ec;
  // The link itself is tested, not its target, so a dangling link passes here.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    return fail("model file not installed: " + request.model_file);

  const uint32_t id = state.next_generation_id.fetch_add(1);
  auto page = std::make_shared<PageChannelSink>(std::move(on_event));

  if (env.pool != nullptr) {
    const PoolHandOff handed = env.pool->submit(id, request, page);
    // A pool failure still returns the id, because the error reaches the page as an event.
    if (handed.kind == PoolHandOff::Kind::failed) page->send(GenEvent{GenError{handed.message}});
    if (handed.kind != PoolHandOff::Kind::not_served) return id;
  }

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    // Registered before the thread exists, so a cancel that comes right after the id is returned
    // can find the flag.
    auto registry = state.cancel_registry->lock();
    if (!registry) return fail(registry.message());
    (**registry)[id] = cancel;
  }
  GenerationJob job{state.engine, state.busy, state.cancel_registry, file, path, request, page, cancel, id,
                    state.heartbeat_period};
  // Counted before the spawn: a thread that ended first would take the count below zero, and the
  // state's destructor could miss one not yet counted.
  state.generation_threads->started();
  auto thread = spawn_thread({"local-ai-gen-" + std::to_string(id), 0},
                             [job = std::move(job), threads = state.generation_threads]() mutable {
                               // Declared first so that it is destroyed last, after the job has
                               // been released.
                               const GenerationThreads::Ending ending(*threads);
                               generation_thread(std::move(job));  // the job, and its share of the engine, end in it
                             });
  if (!thread) {
    state.generation_threads->ended();
    if (auto registry = state.cancel_registry->lock()) (*registry)->erase(id);
    return fail("failed to spawn generation thread: " + thread.message());
  }
  thread->detach();
  return id;
}

void local_ai_cancel_generate(LocalAiState& state, uint32_t gen_id, const LocalAiCommandEnv& env) {
  if (env.pool != nullptr && env.pool->cancel(gen_id)) return;
  auto registry = state.cancel_registry->lock();
  if (!registry) return;
  if (auto it = (*registry)->find(gen_id); it != (*registry)->end()) it->second->store(true);
}

LocalAiStatus local_ai_status(LocalAiState& state) {
  LocalAiStatus status;
  // While a generation holds the engine the attempt fails, and loaded_model keeps its default.
  if (auto attempt = state.engine->try_lock(); attempt.ok() && attempt->has_value())
    status.loaded_model = (**attempt)->loaded_key;
  status.busy = state.busy->load();
  status.backend = "cpu";
  status.resident = residency::resident_models();
  return status;
}

std::string encode_local_ai_status(const LocalAiStatus& status) { return rec::write(status); }

}  // namespace qm::local_ai
