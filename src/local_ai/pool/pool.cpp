/*
 * Runs one coordinator child process and passes generations to it as lines of text. A start probes
 * the workers, shuts down the running pool, spawns the coordinator and sends it the load. A loader
 * thread reads the outcome, and its LineReader then passes to a reader thread that delivers events
 * to the pending sinks. Submit and cancel write to the child's input under the pool slot's lock. A
 * stop or a newer start raises the start flag to end the start under way. The reader thread shares
 * only the pending map and the alive flag, so it can outlive its Pool.
 */
#include "local_ai/pool/pool.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <optional>

#include "core/atomic_file.h"
#include "core/thread.h"
#include "job_process/registry.h"
#include "local_ai/manager/model_files.h"
#include "local_ai/pool/child/child.h"
#include "local_ai/pool/child_start.h"
#include "local_ai/pool/line_reader.h"
#include "local_ai/pool/proxy/sockets.h"

namespace qm::local_ai::pool {

namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

// Passed from the loader thread to the waiting start. The default kind is exited, so output that
// ends without an answer needs no extra case; the reader brings the pipe back with what is already
// buffered.
struct LoadOutcome {
  enum class Kind { ready, failed, exited };
  Kind kind = Kind::exited;
  FromChild::Ready ready;
  std::string message;
  LineReader reader;
};

void pool_load_thread(LineReader reader, std::promise<LoadOutcome> done) {
  LoadOutcome outcome;
  while (auto line = reader.next_line()) {
    auto message = parse_child_line(*line);
    if (!message) continue;
    if (auto* ready = std::get_if<FromChild::Ready>(&message->kind)) {
      outcome.kind = LoadOutcome::Kind::ready;
      outcome.ready = *ready;
      break;
    }
    if (auto* failed = std::get_if<FromChild::Failed>(&message->kind)) {
      outcome.kind = LoadOutcome::Kind::failed;
      outcome.message = failed->message;
      break;
    }
  }
  outcome.reader = std::move(reader);
  done.set_value(std::move(outcome));
}

bool is_final(const GenEvent& event) {
  return std::holds_alternative<GenEvent::Done>(event.kind) || std::holds_alternative<GenEvent::Error>(event.kind);
}

void pool_reader_thread(LineReader reader, std::shared_ptr<PendingGenerations> pending, Flag alive) {
  std::optional<std::chrono::steady_clock::time_point> last_report;
  while (auto line = reader.next_line()) {
    auto message = parse_child_line(*line);
    if (!message) continue;
    auto* wire = std::get_if<FromChild::Event>(&message->kind);
    if (!wire) continue;
    GenEvent event = gen_event_from_wire(wire->event);
    auto map = pending->lock();
    if (!map) continue;
    if (auto it = (*map)->find(wire->id); it != (*map)->end()) {
      it->second->send(event);
      // A final event takes the id out, so the loss handling at the end cannot send it a second
      // ending.
      if (is_final(event)) (*map)->erase(it);
    }
    auto now = std::chrono::steady_clock::now();
    // An event for one generation also serves as the clock for the others, which are told they are
    // queued at the first event and then at most every 5 seconds. With events at 0, 2, 4 and 6 s,
    // reports go out at 0 and 6.
    if (!last_report || now - *last_report >= kQueuedReportEvery) {
      last_report = now;
      for (auto& [id, sink] : **map)
        if (id != wire->id) sink->send(GenEvent{GenEvent::Progress{GenStage::queued, 0, 0}});
    }
  }
  // The coordinator is gone: nothing handed to it will end any more, so end each one here.
  alive->store(false);
  // Swapped out under the lock, then notified without it. The missing id is what tells submit that
  // the loss is reported from here.
  std::map<uint32_t, std::shared_ptr<GenEventSink>> lost;
  if (auto map = pending->lock()) lost.swap(**map);
  for (auto& [id, sink] : lost) sink->send(GenEvent{GenEvent::Error{"pool-lost"}});
}

// A new start flag in the slot; the one there before is raised, so an older start ends cancelled.
Result<Flag> new_start_token(PoolState& state) {
  QM_TRY(auto slot, state.start_flag.lock());
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (*slot) (*slot)->store(true);
  *slot = flag;
  return flag;
}

void clear_start_token(PoolState& state, const Flag& flag) {
  auto slot = state.start_flag.lock();
  // Compared first, because a newer start may have put its own flag here, and that one must stay.
  if (slot && **slot == flag) (*slot)->reset();
}

Result<PoolStatus> start_pool(PoolState& state, const std::vector<SocketAddress>& workers, const ToChild::Load& load) {
  QM_TRY(Flag flag, new_start_token(state));
  // Probed before the old pool is touched, so an unreachable worker leaves that pool running.
  for (const auto& worker : workers) {
    if (auto probe = proxy::probe_tcp(worker, kProbeTimeout); !probe) {
      clear_start_token(state, flag);
      return fail("cannot reach the worker at " + worker.text() + ": " + probe.message());
    }
  }
  std::unique_ptr<Pool> old;
  {
    auto slot = state.pool.lock();
    if (!slot) {
      clear_start_token(state, flag);
      return fail(slot.message());
    }
    // Taken out under the lock but shut down after its release, since a shutdown can take seconds.
    // From here on, a start that fails leaves no pool.
    old = std::move(**slot);
  }
  if (old) shutdown_pool(*old);

  auto started = start_pool_process(load, flag);
  if (!started) {
    clear_start_token(state, flag);
    return fail(started.message());
  }
  std::unique_ptr<Pool> pool = std::move(started).value();
  auto slot = state.pool.lock();
  if (!slot) {
    clear_start_token(state, flag);
    shutdown_pool(*pool);
    return fail(slot.message());
  }
  // Checked with the slot locked, because pool_stop raises the flag before it takes the slot.
  // Either the flag is seen here, or the pool is stored first and pool_stop finds it.
  if (flag->load()) {
    clear_start_token(state, flag);
    slot->unlock();
    shutdown_pool(*pool);
    return fail("the pool start was cancelled");
  }
  PoolStatus status = pool_status_of(*pool);
  **slot = std::move(pool);
  clear_start_token(state, flag);
  return status;
}

}  // namespace

Status write_child_message(int input, const ToChild& message) {
  if (Status written = write_fully(input, child_message_line(message)); !written)
    return fail("pool coordinator is not reachable: " + written.message());
  return ok();
}

// Takes no lock: apart from alive, which is atomic, these fields are set before the Pool reaches
// its slot and are not changed there.
PoolStatus pool_status_of(const Pool& pool) {
  return PoolStatus{pool.alive->load(), pool.file, pool.workers, pool.devices, pool.load_ms};
}

PoolStatus pool_status(PoolState& state) {
  auto slot = state.pool.lock();
  // A pool whose coordinator died stays in the slot until a later start or stop takes it out; the
  // alive flag is what hides it.
  if (slot && **slot && (**slot)->alive->load()) return pool_status_of(***slot);
  return PoolStatus{false, std::nullopt, {}, {}, std::nullopt};
}

Result<std::unique_ptr<Pool>> start_pool_process(const ToChild::Load& load, const Flag& cancel) {
  if (cancel->load()) return fail("the pool start was cancelled");
  bool binary_missing = false;
  auto spawned = start_hidden_child({child::kCoordinatorSwitch}, true, &binary_missing);
  if (!spawned) {
    if (binary_missing) return fail(spawned.message());
    return fail("could not start the pool coordinator: " + spawned.message());
  }
  job_process::ChildProcess child = std::move(spawned).value();
  if (!child.stdin_pipe.valid()) {
    kill_and_reap(child);
    return fail("coordinator has no stdin");
  }
  if (!child.stdout_pipe.valid()) {
    kill_and_reap(child);
    return fail("coordinator has no stdout");
  }
  job_process::UniqueFd input = std::move(child.stdin_pipe);
  if (auto written = write_child_message(input.get(), ToChild{load}); !written) {
    kill_and_reap(child);
    return fail(written.message());
  }

  std::promise<LoadOutcome> promise;
  auto outcome_future = promise.get_future();
  auto handed = std::make_shared<std::pair<LineReader, std::promise<LoadOutcome>>>(
      LineReader(std::move(child.stdout_pipe)), std::move(promise));
  auto loader = spawn_thread({"local-ai-pool-load"}, [handed] {
    pool_load_thread(std::move(handed->first), std::move(handed->second));
  });
  if (!loader) {
    kill_and_reap(child);
    return fail("failed to spawn the pool loader: " + loader.message());
  }
  // Detached, since a cancelled start returns while this thread may still be reading. It owns the
  // promise, so a late answer can still be set.
  loader->detach();

  // The coordinator's end shows as the end of its output, unless a process it left behind keeps
  // that output open; so its own end is watched as well, and once it has ended, what it wrote
  // before is awaited only for a short while.
  std::optional<std::chrono::steady_clock::time_point> ended_at;
  bool answered = false;
  for (;;) {
    if (cancel->load()) {
      input.reset();
      kill_and_reap(child);
      return fail("the pool start was cancelled");
    }
    // This wait is also the loop's pause, so a cancel is noticed within about 100 ms.
    if (outcome_future.wait_for(kStartPollStep) == std::future_status::ready) {
      answered = true;
      break;
    }
    pollfd exited{child.pidfd(), POLLIN, 0};
    // The pidfd turns readable when the process ends, and the zero timeout keeps this from
    // blocking. The time is noted once: with an end seen at 2 s and no answer, the loop gives up
    // at about 7 s.
    if (!ended_at && ::poll(&exited, 1, 0) == 1) ended_at = std::chrono::steady_clock::now();
    if (ended_at && std::chrono::steady_clock::now() - *ended_at >= kEndedCoordinatorOutputWait) break;
  }
  LoadOutcome outcome;  // an end without an answer, unless the output gave one
  if (answered) outcome = outcome_future.get();
  if (outcome.kind == LoadOutcome::Kind::failed) {
    kill_and_reap(child);
    return fail(outcome.message);
  }
  if (outcome.kind == LoadOutcome::Kind::exited) {
    // Output that ended does not prove that the process did, so it is killed before the wait that
    // yields the exit code.
    job_process::kill_tracked_tree(child.pid());
    auto status = job_process::wait_and_untrack(child);
    std::string text = "the pool coordinator exited while loading";
    if (status) text += " (exit code " + std::to_string(*status) + ")";
    return fail(text + " \u2014 a worker may have gone away");
  }

  auto pool = std::make_unique<Pool>();
  pool->file = load.file;
  pool->workers = load.workers;
  pool->devices = outcome.ready.devices;
  pool->load_ms = outcome.ready.load_ms;
  pool->alive->store(true);
  if (auto slot = pool->child.lock()) **slot = std::move(child);
  if (auto slot = pool->input.lock()) **slot = std::move(input);
  // The same reader goes on, as events may already sit in its buffer behind the "ready" line.
  auto lines = std::make_shared<LineReader>(std::move(outcome.reader));
  auto reader = spawn_thread({"local-ai-pool-reader"}, [lines, pending = pool->pending, alive = pool->alive] {
    pool_reader_thread(std::move(*lines), pending, alive);
  });
  if (!reader) {
    // Closing its input ends the coordinator by itself.
    return fail("failed to spawn the pool reader: " + reader.message());
  }
  reader->detach();
  return pool;
}

void shutdown_pool(Pool& pool) {
  if (auto input = pool.input.lock()) {
    if ((*input)->valid()) (void)write_child_message((*input)->get(), ToChild{ToChild::Shutdown{}});
    (*input)->reset();
  }
  auto child = pool.child.lock();
  if (!child || (*child)->reaped() || (*child)->pid() == 0) return;
  pollfd exited{(*child)->pidfd(), POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
  for (;;) {
    // Worked out anew on each pass, so interrupted polls do not extend the limit: a signal after
    // 1200 ms leaves a wait of 1800 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int n = ::poll(&exited, 1, static_cast<int>(left.count()));
    if (n > 0) {
      (void)job_process::wait_and_untrack(**child);
      return;
    }
    if (n < 0 && errno != EINTR) break;
  }
  kill_and_reap(**child);
}

void pool_stop(PoolState& state) {
  // Must come before the slot is emptied, or a start could still store its pool after that.
  if (auto flag = state.start_flag.lock(); flag && **flag) (**flag)->store(true);
  std::unique_ptr<Pool> pool;
  if (auto slot = state.pool.lock()) pool = std::move(**slot);
  if (pool) shutdown_pool(*pool);
  // The proxies outlast the coordinator that uses them: they stop when this vector is destroyed,
  // with the slot's lock already released.
  std::vector<proxy::Proxy> proxies;
  if (auto slot = state.client_proxies.lock()) proxies.swap(**slot);
}

Result<PoolStatus> pool_start(PoolState& state, const PoolStartRequest& request) {
  QM_TRY(const std::string file, check_model_file_name(request.model_file));
  QM_TRY(const std::filesystem::path dir, models_dir());
  const std::filesystem::path path = dir / file;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return fail("model file not installed: " + file);
  if (request.workers.empty()) return fail("a pool needs at least one worker");

  std::vector<SocketAddress> parsed;
  for (const auto& worker : request.workers) {
    QM_TRY(SocketAddress address, parse_pool_address(worker));
    parsed.push_back(address);
  }
  std::vector<std::string> endpoints;
  std::vector<proxy::Proxy> proxies;
  for (size_t i = 0; i < parsed.size(); ++i) {
    const SocketAddress& address = parsed[i];
    if (is_loopback(address)) {
      endpoints.push_back(address.text());
      continue;
    }
    auto token_text = request.tokens.find(request.workers[i]);
    if (token_text == request.tokens.end()) token_text = request.tokens.find(address.text());
    if (token_text == request.tokens.end()) return fail(address.text() + " sent no token, so it is not used");
    auto token = proxy::parse_token_hex(token_text->second);
    if (!token) return fail(address.text() + " sent a token that is not valid");
    QM_TRY(proxy::Proxy client, proxy::start_client_proxy(address, *token));
    // The coordinator gets the proxy's loopback address, and the proxy sends the token for it. An
    // early return destroys the proxies collected so far, which stops them.
    endpoints.push_back(client.address().text());
    proxies.push_back(std::move(client));
  }

  ToChild::Load load{file, path.string(), endpoints, request.include_local.value_or(true), request.n_ctx};
  // The workers' own addresses are probed, not the proxies' endpoints, which accept locally even
  // when the lender is away.
  QM_TRY(PoolStatus status, start_pool(state, parsed, load));
  // The former proxies stop when this vector goes out of scope, after the lock is released and the
  // old coordinator was shut down.
  std::vector<proxy::Proxy> previous;
  if (auto slot = state.client_proxies.lock()) {
    previous.swap(**slot);
    **slot = std::move(proxies);
  }
  return status;
}

PoolHandOff StatePoolRoute::submit(uint32_t id, const GenerateRequest& request, std::shared_ptr<GenEventSink> sink) {
  auto slot = state_.pool.lock();
  if (!slot) return {PoolHandOff::Kind::failed, slot.message()};
  Pool* pool = slot->operator*().get();
  if (!pool || !pool->alive->load() || pool->file != request.model_file) return {};
  if (!pool->alive->load()) return {PoolHandOff::Kind::failed, "pool-lost"};
  {
    // Registered before the request is written, or the first events could arrive with no sink to
    // take them.
    auto pending = pool->pending->lock();
    if (!pending) return {PoolHandOff::Kind::failed, pending.message()};
    (**pending)[id] = sink;
  }
  Status written = fail("pool-lost");
  if (auto input = pool->input.lock(); input && (*input)->valid())
    written = write_child_message((*input)->get(), ToChild{ToChild::Generate{id, request}});
  if (!written) {
    // Submit and the reader can both notice the loss; whichever removes the id reports it, so the
    // page hears of it once.
    bool removed = false;
    if (auto pending = pool->pending->lock()) removed = (*pending)->erase(id) > 0;
    // When the reader already took it, "pool-lost" has gone out from there.
    if (!removed) return {PoolHandOff::Kind::submitted, {}};
    return {PoolHandOff::Kind::failed, "pool-lost"};
  }
  return {PoolHandOff::Kind::submitted, {}};
}

bool StatePoolRoute::cancel(uint32_t id) {
  auto slot = state_.pool.lock();
  if (!slot || !**slot) return false;
  Pool& pool = ***slot;
  {
    auto pending = pool.pending->lock();
    if (!pending || !(*pending)->count(id)) return false;
  }
  // The generation stays pending: its last record ("done" with finish "cancel") still comes from
  // the coordinator, or "pool-lost" when the coordinator is gone.
  if (auto input = pool.input.lock(); input && (*input)->valid())
    (void)write_child_message((*input)->get(), ToChild{ToChild::Cancel{id}});
  // True even when the write failed: the id was pending, and its ending comes through the reader.
  return true;
}

}  // namespace qm::local_ai::pool
