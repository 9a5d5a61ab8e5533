#include "local_ai/pool/pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "job_process/helpers.h"
#include "job_process/registry.h"
#include "local_ai/pool/lending.h"
#include "local_ai/pool/proxy/sockets.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"

namespace qm::local_ai::pool {
namespace {

using namespace std::chrono_literals;

// The page's side of one generation: every event in order.
class Collect final : public GenEventSink {
 public:
  void send(GenEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  bool wait_final() {
    return wait([](const std::vector<GenEvent>& e) {
      return !e.empty() && (std::holds_alternative<GenEvent::Done>(e.back().kind) ||
                            std::holds_alternative<GenEvent::Error>(e.back().kind));
    });
  }
  bool wait_token() {
    return wait([](const std::vector<GenEvent>& e) {
      for (const auto& x : e)
        if (std::holds_alternative<GenEvent::Token>(x.kind)) return true;
      return false;
    });
  }
  std::vector<GenEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  GenEvent last() { return events().back(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<GenEvent> events_;
};

GenerateRequest request(const std::string& file, uint32_t max_tokens) {
  GenerateRequest r;
  r.model_file = file;
  r.prompt = "once upon a time";
  r.temperature = 0.0f;
  r.max_tokens = max_tokens;
  return r;
}

std::string free_port_on(std::array<uint8_t, 4> ip) {
  proxy::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto any = SocketAddress::v4(ip, 0);
  ::bind(s.get(), any.raw(), any.raw_length());
  return proxy::local_address(s.get())->text();
}

class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);  // as the application does
    dir_ = new test::TempDir("qm-pool");
    ::setenv("XDG_DATA_HOME", (dir_->path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_->path() / "cache").c_str(), 1);
    set_current_exe_for_tests(QM_EXE);
    auto models = app_dirs().data / "local-models";
    std::filesystem::create_directories(models);
    test::TinyGgufOptions o;
    o.words = {"hello", "world", "once", "upon", "a", "time"};
    test::write_tiny_gguf(models / "tiny.gguf", o);
    std::filesystem::copy_file(models / "tiny.gguf", models / "other.gguf");
  }
  static void TearDownTestSuite() { delete dir_; }
  void TearDown() override {
    pool_stop(state_);
    pool_serve_stop(state_);
    EXPECT_TRUE(job_process::tracked_pids().ids().empty());
  }

  static test::TempDir* dir_;
  PoolState state_;
};
test::TempDir* PoolTest::dir_ = nullptr;

TEST_F(PoolTest, StartRefusals) {
  const std::string closed = free_port_on({127, 0, 0, 1});
  const std::string token(64, 'a');
  struct Case {
    PoolStartRequest request;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{"../tiny.gguf", {"127.0.0.1:1"}, {}, {}, {}}, "invalid model file name: ../tiny.gguf"},
           {{"none.gguf", {"127.0.0.1:1"}, {}, {}, {}}, "model file not installed: none.gguf"},
           {{"tiny.gguf", {}, {}, {}, {}}, "a pool needs at least one worker"},
           {{"tiny.gguf", {"localhost:50052"}, {}, {}, {}}, "\"localhost:50052\" is not an ip:port address"},
           {{"tiny.gguf", {"192.168.1.5:0"}, {}, {}, {}}, "port 0 is not valid"},
           {{"tiny.gguf", {"192.168.1.5:50052"}, {}, {}, {}}, "192.168.1.5:50052 sent no token, so it is not used"},
           {{"tiny.gguf", {"[FD00::1]:50052"}, {}, {}, {{"[FD00::1]:50052", std::string(63, 'a')}}},
            "[fd00::1]:50052 sent a token that is not valid"},
           {{"tiny.gguf", {"[FD00::1]:50052"}, {}, {}, {{"[fd00::1]:50052", "zz" + std::string(62, 'a')}}},
            "[fd00::1]:50052 sent a token that is not valid"},
           {{"tiny.gguf", {closed}, {}, {}, {}}, "cannot reach the worker at " + closed + ": Connection refused"},
       }) {
    auto started = pool_start(state_, c.request);
    ASSERT_FALSE(started.ok()) << c.error;
    EXPECT_EQ(started.message(), c.error);
  }
  EXPECT_EQ(pool_status(state_), (PoolStatus{false, std::nullopt, {}, {}, std::nullopt}));
}

// A coordinator that ends during its load while a process it left behind (in a session of its own,
// so out of its tree and group) keeps its output open: the start fails with the coordinator's end,
// not when that process lets go.
TEST_F(PoolTest, ACoordinatorEndingDuringItsLoadEndsTheStartWhateverHoldsItsOutput) {
  const auto folder = dir_->path() / "ending-coordinator";
  std::filesystem::create_directories(folder);
  const auto holder_file = folder / "holder.pid";
  const auto exe = folder / "quillmoor";
  std::ofstream(exe) << "#!/bin/sh\nsetsid sleep 120 &\necho $! > '" << holder_file.string() << "'\nexit 3\n";
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  proxy::Socket worker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto any = SocketAddress::v4({127, 0, 0, 1}, 0);
  ASSERT_EQ(::bind(worker.get(), any.raw(), any.raw_length()), 0);
  ASSERT_EQ(::listen(worker.get(), 4), 0);

  set_current_exe_for_tests(exe);
  auto started = pool_start(state_, PoolStartRequest{"tiny.gguf", {proxy::local_address(worker.get())->text()}, false, 1024, {}});
  set_current_exe_for_tests(QM_EXE);
  const pid_t holder = std::stoi(*read_file(holder_file));
  const bool holder_ran = !job_process::testing::gone_from_proc(holder);
  ::kill(holder, SIGKILL);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.message(), "the pool coordinator exited while loading (exit code 3) \u2014 a worker may have gone away");
  EXPECT_TRUE(holder_ran) << "the start waited for the process that held the coordinator's output";
}

TEST_F(PoolTest, StopAndServeStopWithNothingRunningDoNothing) {
  pool_stop(state_);
  pool_serve_stop(state_);
  EXPECT_FALSE(pool_status(state_).active);
}

TEST_F(PoolTest, LendingRefusesPublicAndPortZeroBinds) {
  auto cache = dir_->path() / "cache";
  EXPECT_EQ(pool_serve(state_, "0.0.0.0:50052", cache).message(),
            "0.0.0.0:50052 is not a private-network address; pools only use addresses on a network you control");
  EXPECT_EQ(pool_serve(state_, "127.0.0.2:0", cache).message(), "port 0 is not valid");
}

TEST_F(PoolTest, ServingAgainReplacesTheLending) {
  auto cache = dir_->path() / "cache";
  const std::string bind = free_port_on({127, 0, 0, 2});
  auto first = pool_serve(state_, bind, cache);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(first->endpoint, bind);
  EXPECT_EQ(first->token.size(), 64u);
  EXPECT_EQ(first->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  uint32_t first_worker = (*state_.lending.lock())->value().worker.pid();
  auto second = pool_serve(state_, bind, cache);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_NE(second->token, first->token);
  EXPECT_FALSE(job_process::tracked_pids().contains(first_worker));
  EXPECT_EQ(job_process::tracked_pids().ids().size(), 1u);
}

// A lending machine on 127.0.0.2 behind its serve proxy, reached through a client proxy; the pool's
// coordinator loads the model over that link and serves generations.
TEST_F(PoolTest, EndToEndThroughTheProxiesWithCancelQueueAndLoss) {
  auto lent = pool_serve(state_, free_port_on({127, 0, 0, 2}), dir_->path() / "cache");
  ASSERT_TRUE(lent.ok()) << lent.message();
  auto client = proxy::start_client_proxy(*SocketAddress::parse(lent->endpoint), *proxy::parse_token_hex(lent->token));
  ASSERT_TRUE(client.ok()) << client.message();
  const std::string endpoint = client->address().text();

  PoolStartRequest start{"tiny.gguf", {endpoint}, false, 1024, {}};
  auto status = pool_start(state_, start);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_TRUE(status->active);
  EXPECT_EQ(status->model_file, "tiny.gguf");
  EXPECT_EQ(status->workers, std::vector<std::string>{endpoint});
  ASSERT_EQ(status->devices.size(), 1u);
  EXPECT_EQ(status->devices[0].rfind(endpoint + ": ", 0), 0u) << status->devices[0];
  EXPECT_TRUE(status->load_ms.has_value());
  EXPECT_EQ(pool_status(state_), *status);

  StatePoolRoute route(state_);
  // Another model file stays on this machine.
  auto other = std::make_shared<Collect>();
  EXPECT_EQ(route.submit(90, request("other.gguf", 4), other).kind, PoolHandOff::Kind::not_served);

  // Two at once: the second waits and hears that it is queued.
  auto first = std::make_shared<Collect>();
  auto second = std::make_shared<Collect>();
  ASSERT_EQ(route.submit(1, request("tiny.gguf", 8), first).kind, PoolHandOff::Kind::submitted);
  ASSERT_EQ(route.submit(2, request("tiny.gguf", 4), second).kind, PoolHandOff::Kind::submitted);
  ASSERT_TRUE(first->wait_final());
  ASSERT_TRUE(second->wait_final());
  GenEvent first_last = first->last();
  auto done = std::get_if<GenEvent::Done>(&first_last.kind);
  ASSERT_NE(done, nullptr);
  EXPECT_GT(done->completion_tokens, 0u);
  auto second_events = second->events();
  auto queued = std::get_if<GenEvent::Progress>(&second_events.front().kind);
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(*queued, (GenEvent::Progress{GenStage::queued, 0, 0}));
  EXPECT_TRUE(std::holds_alternative<GenEvent::Done>(second->last().kind));

  // A cancelled generation still ends with its last record.
  auto cancelled = std::make_shared<Collect>();
  ASSERT_EQ(route.submit(3, request("tiny.gguf", 100000), cancelled).kind, PoolHandOff::Kind::submitted);
  ASSERT_TRUE(cancelled->wait_token());
  EXPECT_TRUE(route.cancel(3));
  ASSERT_TRUE(cancelled->wait_final());
  GenEvent cancel_last = cancelled->last();
  auto cancel_done = std::get_if<GenEvent::Done>(&cancel_last.kind);
  ASSERT_NE(cancel_done, nullptr);
  EXPECT_EQ(cancel_done->finish, GenFinish::cancel);
  EXPECT_FALSE(route.cancel(3));
  EXPECT_FALSE(route.cancel(77));

  // The coordinator dies mid-generation: every pending generation hears "pool-lost".
  auto running = std::make_shared<Collect>();
  auto waiting = std::make_shared<Collect>();
  ASSERT_EQ(route.submit(4, request("tiny.gguf", 100000), running).kind, PoolHandOff::Kind::submitted);
  ASSERT_EQ(route.submit(5, request("tiny.gguf", 4), waiting).kind, PoolHandOff::Kind::submitted);
  ASSERT_TRUE(running->wait_token());
  uint32_t coordinator = 0;
  {
    auto slot = state_.pool.lock();
    auto child = (**slot)->child.lock();
    coordinator = (*child)->pid();
  }
  ::kill(static_cast<pid_t>(coordinator), SIGKILL);
  ASSERT_TRUE(running->wait_final());
  ASSERT_TRUE(waiting->wait_final());
  EXPECT_EQ(running->last(), (GenEvent{GenEvent::Error{"pool-lost"}}));
  EXPECT_EQ(waiting->last(), (GenEvent{GenEvent::Error{"pool-lost"}}));
  EXPECT_FALSE(pool_status(state_).active);
  EXPECT_EQ(route.submit(6, request("tiny.gguf", 4), std::make_shared<Collect>()).kind,
            PoolHandOff::Kind::not_served);

  pool_stop(state_);
  EXPECT_FALSE(job_process::tracked_pids().contains(coordinator));
}

}  // namespace
}  // namespace qm::local_ai::pool
