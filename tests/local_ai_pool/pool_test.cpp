#include "local_ai/pool/pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "job_process/helpers.h"
#include "job_process/registry.h"
#include "local_ai/pool/lending.h"
#include "local_ai/pool/proxy/sockets.h"
#include "support/eventually.h"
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

// A worker stand-in that accepts the pool's reachability probes (into its backlog) and nothing more;
// not valid when it could not listen.
proxy::Socket listening_on_loopback() {
  proxy::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto any = SocketAddress::v4({127, 0, 0, 1}, 0);
  if (::bind(s.get(), any.raw(), any.raw_length()) != 0 || ::listen(s.get(), 8) != 0) return proxy::Socket(-1);
  return s;
}

// Children of the pool and the lending run `exe` instead of this build's executable while it lives.
class ExeFor {
 public:
  explicit ExeFor(const std::filesystem::path& exe) { set_current_exe_for_tests(exe); }
  ~ExeFor() { set_current_exe_for_tests(QM_EXE); }
  ExeFor(const ExeFor&) = delete;
  ExeFor& operator=(const ExeFor&) = delete;
};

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
  const proxy::Socket worker = listening_on_loopback();
  ASSERT_TRUE(worker.valid());

  auto started = [&] {
    ExeFor ending(exe);
    return pool_start(state_, PoolStartRequest{"tiny.gguf", {proxy::local_address(worker.get())->text()}, false, 1024, {}});
  }();
  const pid_t holder = std::stoi(*read_file(holder_file));
  const bool holder_ran = !job_process::testing::gone_from_proc(holder);
  ::kill(holder, SIGKILL);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.message(), "the pool coordinator exited while loading (exit code 3) \u2014 a worker may have gone away");
  EXPECT_TRUE(holder_ran) << "the start waited for the process that held the coordinator's output";
}

// A start still waiting for its coordinator's load ends as cancelled when a newer start begins or the
// pool is stopped: its coordinator is killed and reaped, and only the newer start's pool runs.
TEST_F(PoolTest, AStartStillLoadingEndsCancelledByANewerStartOrAStop) {
  const auto folder = dir_->path() / "slow-coordinator";
  const auto first_run = folder / "first-run";
  // The first coordinator of each case never finishes its load; a later one loads at once.
  const auto exe = job_process::testing::write_script(
      folder / "quillmoor", "#!/bin/sh\nif mkdir '" + first_run.string() + "' 2>/dev/null; then exec sleep 120; fi\n"
                            "read load\necho '{\"type\":\"ready\",\"loadMs\":7,\"devices\":[\"fake: device\"]}'\n"
                            "while read -r line; do :; done\n");
  const proxy::Socket worker = listening_on_loopback();
  ASSERT_TRUE(worker.valid());
  const PoolStartRequest request{"tiny.gguf", {proxy::local_address(worker.get())->text()}, false, 1024, {}};
  const PoolStatus newer{true, "tiny.gguf", request.workers, {"fake: device"}, 7};

  struct Case {
    std::string canceller;
    std::function<void()> cancel;
    PoolStatus after;
  };
  const PoolStatus none{false, std::nullopt, {}, {}, std::nullopt};
  std::optional<Result<PoolStatus>> newer_reply;
  const std::vector<Case> cases = {
      {"a newer start", [&] { newer_reply = pool_start(state_, request); }, newer},
      {"a stop", [&] { pool_stop(state_); }, none},
  };
  ExeFor slow(exe);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.canceller);
    std::filesystem::remove(first_run);
    auto first = std::async(std::launch::async, [&] { return pool_start(state_, request); });
    // Should a check below fail, the first start still ends before its future is waited for.
    struct StopFirst {
      PoolState& state;
      ~StopFirst() { pool_stop(state); }
    } stop_first{state_};
    // The first start's coordinator is loading once it has marked its run (and has been tracked).
    ASSERT_TRUE(test::eventually(
        [&] { return std::filesystem::exists(first_run) && job_process::tracked_pids().ids().size() == 1; }, 60s));
    const uint32_t loading = job_process::tracked_pids().ids().front();
    EXPECT_FALSE(pool_status(state_).active);

    c.cancel();
    auto cancelled = first.get();
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.message(), "the pool start was cancelled");
    EXPECT_FALSE(job_process::tracked_pids().contains(loading));
    EXPECT_TRUE(job_process::testing::gone_from_proc(static_cast<pid_t>(loading)));
    EXPECT_EQ(pool_status(state_), c.after);
    if (newer_reply) {
      ASSERT_TRUE(newer_reply->ok()) << newer_reply->message();
      EXPECT_EQ(**newer_reply, newer);
      newer_reply.reset();
    }
    pool_stop(state_);
    EXPECT_TRUE(job_process::tracked_pids().ids().empty());
  }
}

// A worker that never announces itself fails the serve once the wait for its announcement is over; one
// whose output ends first (whatever it wrote) fails it then. Either way the worker is killed and
// reaped, its proxy closed, and the lending that was running before is gone: the machine is not
// lending.
TEST_F(PoolTest, ALendingWorkerThatNeverAnnouncesEndsTheServe) {
  const auto cache = dir_->path() / "cache";
  const auto folder = dir_->path() / "mute-workers";
  struct Case {
    std::string worker;
    std::string script;  // after writing its pid to the pid file
    std::chrono::milliseconds wait;
  };
  const std::vector<Case> cases = {
      {"silent", "exec sleep 120\n", 300ms},
      // The wait cannot run out in these: each ends long before.
      {"ending at once", "echo 'no RPC backend in this build' >&2\nexit 1\n", kWorkerAnnounceWait},
      {"talking of other things",
       "echo 'starting on' \"$2\"\necho '{\"type\":\"listening-soon\"}'\necho listening\nexit 1\n",
       kWorkerAnnounceWait},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.worker);
    const std::string bind = free_port_on({127, 0, 0, 2});
    auto before = pool_serve(state_, bind, cache);
    ASSERT_TRUE(before.ok()) << before.message();
    const uint32_t lent_worker = (*state_.lending.lock())->value().worker.pid();

    const auto pid_file = folder / (std::to_string(i) + ".pid");
    const auto exe = job_process::testing::write_script(
        folder / std::to_string(i) / "quillmoor", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\n" + c.script);
    const auto started = std::chrono::steady_clock::now();
    auto serve = [&] {
      ExeFor mute(exe);
      return pool_serve(state_, bind, cache, c.wait);
    }();
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(serve.ok());
    EXPECT_EQ(serve.message(), "the RPC worker did not start (see the app log); this build may lack the RPC backend");
    if (c.wait < kWorkerAnnounceWait)
      EXPECT_GE(took, c.wait);
    else
      EXPECT_LT(took, kWorkerAnnounceWait);
    // On a busy machine the silent worker may be killed before it has written its id.
    for (pid_t mute : job_process::testing::read_pids(pid_file))
      EXPECT_TRUE(job_process::testing::gone_from_proc(mute));
    EXPECT_TRUE(job_process::testing::gone_from_proc(static_cast<pid_t>(lent_worker)));
    EXPECT_TRUE(job_process::tracked_pids().ids().empty());
    EXPECT_FALSE((*state_.lending.lock())->has_value());
    // Both proxies on the address are closed: it can be bound again.
    proxy::Socket again(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = *SocketAddress::parse(bind);
    EXPECT_EQ(::bind(again.get(), address.raw(), address.raw_length()), 0) << bind;
  }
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
