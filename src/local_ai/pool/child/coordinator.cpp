#include "local_ai/pool/child/coordinator.h"

#include <unistd.h>

#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/thread.h"
#include "local_ai/pool/child/devices.h"
#include "local_ai/pool/child/protocol_stream.h"

namespace qm::local_ai::pool::child {

namespace {

FromChild event_line(std::uint32_t id, WireEvent event) { return {FromChild::Event{id, std::move(event)}}; }

// Sends each generation event as an "event" line of one generation.
class ForwardChildEvent final : public GenEventSink {
 public:
  ForwardChildEvent(std::shared_ptr<ParentOutput> output, std::uint32_t id) : output_(std::move(output)), id_(id) {}
  void send(GenEvent event) override { send_to_parent(*output_, event_line(id_, wire_event_from(event))); }

 private:
  std::shared_ptr<ParentOutput> output_;
  std::uint32_t id_;
};

Result<FromChild::Ready> load_pool(TextEngine& engine, const ToChild::Load& load) {
  const auto started = std::chrono::steady_clock::now();
  // ggml's device registry needs no initialisation of its own; llama.cpp's back end is started by
  // the engine's load below, once per process.
  QM_TRY(void* add_server, rpc_procedure(kAddServer));

  PoolDevices pool;
  if (load.include_local) add_local_devices(pool);
  for (const std::string& endpoint : load.workers) {
    QM_TRY_VOID(add_worker_devices(pool, reinterpret_cast<RpcAddServerFn>(add_server), endpoint));
  }
  if (pool.indices.empty()) return fail("no devices to load the model onto");

  engine.pool_devices = std::move(pool.indices);
  QM_TRY_VOID(ensure_loaded(engine, load.file, load.path, load.n_ctx, nullptr));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return FromChild::Ready{static_cast<std::uint64_t>(took.count()), std::move(pool.labels)};
}

}  // namespace

Coordinator::Coordinator(std::shared_ptr<ParentOutput> output, std::shared_ptr<CoordinatorCancelRegistry> registry)
    : output_(std::move(output)), registry_(std::move(registry)) {}

bool Coordinator::load(const ToChild::Load& load) {
  // ggml keeps the devices of every worker it was given for the life of the process, so one
  // coordinator serves one pool: the parent sends a single load.
  Result<FromChild::Ready> ready = load_attempted_
                                       ? Result<FromChild::Ready>(fail("this coordinator has already loaded a model"))
                                       : load_pool(engine_, load);
  load_attempted_ = true;
  if (!ready) {
    send_to_parent(*output_, {FromChild::Failed{ready.error().message}});
    return false;
  }
  loaded_ = Loaded{load.file, load.path};
  send_to_parent(*output_, {std::move(ready).value()});
  return true;
}

void Coordinator::generate(const ToChild::Generate& generate) {
  const std::uint32_t id = generate.id;
  if (!loaded_) {
    forget_child_job(*registry_, id);
    send_to_parent(*output_, event_line(id, {WireEvent::Error{"pool not loaded"}}));
    return;
  }
  CancelFlag flag;
  if (auto table = registry_->lock()) {
    CancelFlag& entry = (**table)[id];
    if (!entry) entry = std::make_shared<std::atomic<bool>>(false);
    flag = entry;
  } else {
    flag = std::make_shared<std::atomic<bool>>(false);
  }
  ForwardChildEvent sink(output_, id);
  Status result = run_generation(engine_, loaded_->file, loaded_->path, generate.request, *flag, sink, nullptr);
  if (!result) send_to_parent(*output_, event_line(id, {WireEvent::Error{result.error().message}}));
  forget_child_job(*registry_, id);
}

int serve_coordinator(int input, int output_fd) {
  auto output = make_parent_output(output_fd);
  auto registry = make_cancel_registry();
  auto channel = std::make_shared<Channel<ToChild>>();

  auto reader = spawn_thread({}, [input, channel, registry] {
    coordinator_stdin_reader(input, *channel, *registry, STDERR_FILENO);
    // End of input or "shutdown" ends the child at once, whatever the main thread is doing; exit
    // handlers are skipped so that nothing can run into the engine that is still at work.
    ::_exit(0);
  });
  if (!reader) {
    write_stderr("rpc coordinator: " + reader.error().message + "\n");
    return 1;
  }
  reader->detach();

  Coordinator coordinator(output, registry);
  while (auto message = channel->receive()) {
    if (const auto* load = std::get_if<ToChild::Load>(&message->kind)) {
      // Nothing after a failed load is read. The reader is still blocked on standard input, and the
      // engine may hold half-made ggml state, so the process ends here without exit handlers.
      if (!coordinator.load(*load)) ::_exit(1);
    } else if (const auto* generate = std::get_if<ToChild::Generate>(&message->kind)) {
      coordinator.generate(*generate);
    }
  }
  return 0;
}

}  // namespace qm::local_ai::pool::child
