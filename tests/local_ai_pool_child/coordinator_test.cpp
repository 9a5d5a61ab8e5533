// The real executable in its coordinator mode, over pipes, with real RPC workers on loopback: our
// own worker mode and llama.cpp's own RPC server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <thread>

#include "ggml_kit/backends.h"
#include "local_ai_pool_child/pool_fixture.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"

namespace qm::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the executable's coordinator mode as a child process: JSON lines go to its standard
// input, and the tests check its replies, exit code and standard error. The suite shares one tiny
// model on disk, while each test starts its own children. A typical run sends a load, waits for
// ready or failed, sends generate lines and reads events until done or error. The load has to be
// answered with ready first, because a generate before it only earns an error event. The child
// ends by a shutdown line, by closed input or by a failed load or lost worker.
class Coordinator : public ::testing::Test {
 protected:
  // The folder has to stay for the whole suite, since the children open the model by its path.
  // Tests that need a missing model name a file in this folder that is not written here.
  static void SetUpTestSuite() {
    dir_ = new TempDir("qm-pool-child");
    TinyGgufOptions o;
    o.words = {"hello", "world", "once", "upon", "a", "time"};
    model_ = new std::string(write_tiny_gguf(dir_->path() / "tiny.gguf", o).path.string());
  }
  static void TearDownTestSuite() {
    delete model_;
    delete dir_;
  }

  // Temperature 0 picks the likeliest token at every step, so equal prompts give equal text and
  // two runs can be compared. The end is predictable too: with max_tokens 6 the run below finishes
  // with "length" after 6 tokens.
  static local_ai::GenerateRequest greedy(const std::string& prompt, uint32_t max_tokens) {
    local_ai::GenerateRequest r;
    r.model_file = "tiny.gguf";
    r.prompt = prompt;
    r.temperature = 0.0f;
    r.max_tokens = max_tokens;
    return r;
  }

  // Loads the tiny model through the given workers and checks the ready reply.
  static FromChild::Ready load(ChildRun& coordinator, const std::vector<std::string>& workers) {
    EXPECT_TRUE(coordinator.write(load_line("tiny.gguf", *model_, workers, false, 1024)));
    auto reply = read_reply(coordinator);
    // GoogleTest's ASSERT macros need a function that returns void, so here a missing or failed
    // answer is thrown instead, which fails the calling test and carries the child's own words.
    if (!reply) throw std::runtime_error("no answer to the load: " + coordinator.err());
    const auto* ready = std::get_if<FromChild::Ready>(&reply->kind);
    if (ready == nullptr) throw std::runtime_error("the load failed: " + local_ai::pool::parent_message_line(*reply));
    return *ready;
  }

  // Each call starts a fresh coordinator, because a failed load ends the process with code 1. The
  // ASSERT lines return from this helper only; the calling test goes on to its next line.
  static void expect_failed_load(const std::string& line, const std::string& message) {
    auto coordinator = start_coordinator();
    ASSERT_TRUE(coordinator->write(line));
    auto reply = read_reply(*coordinator);
    ASSERT_TRUE(reply.has_value()) << coordinator->err();
    const auto* failed = std::get_if<FromChild::Failed>(&reply->kind);
    ASSERT_NE(failed, nullptr) << line;
    EXPECT_EQ(failed->message, message);
    EXPECT_EQ(coordinator->wait_exit(30s), 1);
    // An empty result could also mean that the 5 seconds ran out. So ended() confirms that the
    // stream closed, and an empty rest() that no half-written line was left behind.
    EXPECT_FALSE(coordinator->read_line(5s).has_value()) << "nothing after failed";
    EXPECT_TRUE(coordinator->ended());
    EXPECT_EQ(coordinator->rest(), "");
  }

  static TempDir* dir_;
  static std::string* model_;
};

TempDir* Coordinator::dir_ = nullptr;
std::string* Coordinator::model_ = nullptr;

// Takes exactly one reply and insists that it is an event; a ready or failed reply throws. The
// event is returned by value because the pointer refers into the local reply.
FromChild::Event expect_event(ChildRun& coordinator) {
  auto reply = read_reply(coordinator);
  if (!reply) throw std::runtime_error("no reply: " + coordinator.err());
  const auto* event = std::get_if<FromChild::Event>(&reply->kind);
  if (event == nullptr) throw std::runtime_error("not an event");
  return *event;
}

// A generate before any load is answered with an error event, and a malformed line only with a
// report on standard error. Neither ends the process, which the later answer to id 3 proves.
TEST_F(Coordinator, GenerateBeforeLoadAndBadLinesLeaveItRunning) {
  auto coordinator = start_coordinator();
  ASSERT_TRUE(coordinator->write(generate_line(1, greedy("hello", 4))));
  auto first = expect_event(*coordinator);
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.event, (WireEvent{WireEvent::Error{"pool not loaded"}}));

  // The order matters: the checks at the end index the reports by position in this list, for
  // example reports[3] for the generate without a request and reports[4] for the load without
  // workers.
  const std::vector<std::string> bad = {
      "this is not json\n",
      R"({"op":"Load","file":"a","path":"b","workers":[]})"
      "\n",
      R"({"op":"launch"})"
      "\n",
      R"({"op":"generate","id":2})"
      "\n",
      R"({"op":"load","file":"a","path":"b"})"
      "\n",
      std::string(10 << 20, '{') + "\n",
  };
  for (const auto& line : bad) ASSERT_TRUE(coordinator->write(line));
  // Blank lines and a cancel for an unknown id are passed over in silence. The next event read has
  // to be the one for id 3, and the report count below has to equal the number of bad lines, so a
  // reply or report for any of these would show.
  ASSERT_TRUE(coordinator->write("\n  \r\n" + cancel_line(77) + generate_line(3, greedy("hello", 4))));
  auto third = expect_event(*coordinator);
  EXPECT_EQ(third.id, 3u);
  EXPECT_EQ(third.event, (WireEvent{WireEvent::Error{"pool not loaded"}}));

  coordinator->close_stdin();
  EXPECT_EQ(coordinator->wait_exit(30s), 0);
  EXPECT_FALSE(coordinator->read_line(5s).has_value());
  EXPECT_EQ(coordinator->rest(), "");
  const std::string err = coordinator->err();
  std::vector<std::string> reports;
  // Collects each report from its prefix up to the line feed. Stepping `at` on by one keeps the
  // next search from finding the same match again.
  for (size_t at = 0; (at = err.find("rpc coordinator: bad message: ", at)) != std::string::npos; ++at) {
    reports.push_back(err.substr(at, err.find('\n', at) - at));
  }
  ASSERT_EQ(reports.size(), bad.size()) << err;
  EXPECT_THAT(reports[1], HasSubstr(" at line 1 column "));
  EXPECT_EQ(reports[3], "rpc coordinator: bad message: missing field `request`");
  EXPECT_EQ(reports[4], "rpc coordinator: bad message: missing field `workers`");
  // The last bad line is 10 MiB long, so this bound shows that a report does not repeat the input
  // it complains about.
  EXPECT_LT(reports[5].size(), 1000u);
}

TEST_F(Coordinator, ALoadWithoutDevicesFailsAndEndsWithCodeOne) {
  // ggml here has only its CPU back end, and CPU devices never join a pool.
  expect_failed_load(load_line("tiny.gguf", *model_, {}, true), "no devices to load the model onto");
  // With no workers named, the flag makes no difference: both values end without a device.
  expect_failed_load(load_line("tiny.gguf", *model_, {}, false), "no devices to load the model onto");
}

TEST_F(Coordinator, AnUnreachableWorkerFailsTheLoadInsteadOfEndingTheChild) {
  // Nothing listens on this port, so the connection is refused at once and the test does not
  // depend on a timeout.
  const std::string endpoint = loopback(free_port());
  expect_failed_load(load_line("tiny.gguf", *model_, {endpoint}),
                     "cannot reach the RPC worker at " + endpoint + ": connection refused");
  // This address has no port and is turned down for its form, with a message different from that
  // of a refused connection.
  expect_failed_load(load_line("tiny.gguf", *model_, {"127.0.0.1"}),
                     "cannot reach the RPC worker at 127.0.0.1: it is not a host:port address");
}

TEST_F(Coordinator, AModelThatDoesNotLoadFailsWithTheEnginesText) {
  TempDir cache("qm-pool-cache");
  const std::string endpoint = loopback(free_port());
  auto worker = start_worker(endpoint, cache.path().string());
  auto coordinator = start_coordinator();
  // The worker is real and reachable, so the load gets past the worker check and fails on the
  // missing file, which is the failure wanted here.
  ASSERT_TRUE(coordinator->write(load_line("gone.gguf", (dir_->path() / "gone.gguf").string(), {endpoint})));
  auto reply = read_reply(*coordinator);
  ASSERT_TRUE(reply.has_value()) << coordinator->err();
  const auto* failed = std::get_if<FromChild::Failed>(&reply->kind);
  ASSERT_NE(failed, nullptr);
  // Only the beginning is compared, because the text after the colon comes from the engine.
  EXPECT_THAT(failed->message, StartsWith("failed to load model gone.gguf: "));
  EXPECT_EQ(coordinator->wait_exit(30s), 1);
}

// A loopback peer that takes connections and never says a word.
class SilentPeer {
 public:
  // The port is filled in before the thread starts and does not change afterwards, so port() needs
  // no lock.
  SilentPeer() {
    listener_ = bind_loopback(&port_, true);
    acceptor_ = std::thread([this] {
      while (true) {
        // Fails once the destructor shuts the listener down, and that ends the thread. Accepted
        // connections are kept open, since closing one would let the other side stop waiting.
        const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mutex_);
        connections_.push_back(c);
      }
    });
  }
  // On Linux, shutdown() wakes a thread blocked in accept4(); close() alone would not, and the
  // join would hang.
  ~SilentPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Once the thread has ended nobody else touches the connections, so the loop after it reads
    // them without the mutex.
    acceptor_.join();
    for (int c : connections_) ::close(c);
  }
  uint16_t port() const { return port_; }
  // Called from the test's thread while the acceptor may be adding a connection, hence the lock.
  size_t accepted() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  // Started in the constructor's body, when the mutex and the vector declared below already exist.
  // Starting it in an initializer would let it use them before they are built.
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
};

TEST_F(Coordinator, InputEndingDuringALoadEndsTheChildAtOnceWithCodeZero) {
  // The silent peer holds the load inside ggml's handshake.
  SilentPeer peer;
  auto coordinator = start_coordinator();
  ASSERT_TRUE(coordinator->write(load_line("tiny.gguf", *model_, {loopback(peer.port())})));
  // The probe's connection, then ggml's own.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (peer.accepted() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(peer.accepted(), 2u);
  // Shows that the child is still alive and blocked, so the exit checked next can only come from
  // closing its input.
  EXPECT_FALSE(coordinator->wait_exit(200ms).has_value()) << "the load is still waiting";

  coordinator->close_stdin();
  // The peer never answers, so a child that first waited for its load to finish would miss this
  // limit. Code 0 marks the end of input as a normal end, even in the middle of a load.
  EXPECT_EQ(coordinator->wait_exit(10s), 0);
  EXPECT_FALSE(coordinator->read_line(5s).has_value());
  EXPECT_EQ(coordinator->rest(), "") << "no ready, no failed";
}

TEST_F(Coordinator, LoadsAcrossOurWorkerGeneratesAndCancels) {
  TempDir cache("qm-pool-cache");
  const std::string endpoint = loopback(free_port());
  // The test creates neither of the two nested folders.
  auto worker = start_worker(endpoint, (cache.path() / "nested" / "cache").string());
  auto coordinator = start_coordinator();
  // A worker named twice lends its devices once.
  const auto ready = load(*coordinator, {endpoint, endpoint});
  ASSERT_EQ(ready.devices.size(), 1u);
  const std::regex label(std::regex_replace(endpoint, std::regex(R"(\.)"), R"(\.)") + R"(: RPC\d+ \()" +
                         std::regex_replace(endpoint, std::regex(R"(\.)"), R"(\.)") + R"(\) \d+\.\d GB)");
  EXPECT_TRUE(std::regex_match(ready.devices[0], label)) << ready.devices[0];
  EXPECT_LT(ready.load_ms, 60000u);

  // One whole generation: the prompt's progress, tokens, then done.
  ASSERT_TRUE(coordinator->write(generate_line(1, greedy("hello world", 6))));
  auto g = read_generation(*coordinator, 1);
  ASSERT_FALSE(g.error) << *g.error;
  ASSERT_TRUE(g.done);
  ASSERT_FALSE(g.events.empty());
  const auto* progress = std::get_if<WireEvent::Progress>(&g.events.front().kind);
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->stage, "prompt");
  // The first progress event already covers the whole short prompt, and the same total has to come
  // back as the prompt's token count in done.
  EXPECT_EQ(progress->done, progress->total);
  EXPECT_EQ(g.done->prompt_tokens, progress->total);
  EXPECT_EQ(g.done->finish, "length");
  EXPECT_EQ(g.done->completion_tokens, 6u);
  EXPECT_FALSE(g.text.empty());

  // Same request, same greedy text.
  ASSERT_TRUE(coordinator->write(generate_line(2, greedy("hello world", 6))));
  // A different text would mean that something from the first generation had leaked into the
  // second.
  EXPECT_EQ(read_generation(*coordinator, 2).text, g.text);

  // A long generation cancelled while it streams, and a queued one cancelled before it starts.
  ASSERT_TRUE(coordinator->write(generate_line(10, greedy("once upon a time", 900)) +
                                 generate_line(11, greedy("hello", 50)) + cancel_line(11)));
  bool cancel_sent = false;
  Generation long_run;
  // Read by hand instead of with read_generation, because the cancel has to go out in the middle,
  // after the first token has proved that the generation is running.
  while (!long_run.done && !long_run.error) {
    auto event = expect_event(*coordinator);
    // Generations run one at a time in the order sent. Although 11 was cancelled at once, its
    // event may not appear before 10 has ended.
    ASSERT_EQ(event.id, 10u);
    if (const auto* d = std::get_if<WireEvent::Done>(&event.event.kind)) long_run.done = *d;
    if (const auto* e = std::get_if<WireEvent::Error>(&event.event.kind)) long_run.error = e->message;
    if (!cancel_sent && std::holds_alternative<WireEvent::Token>(event.event.kind)) {
      ASSERT_TRUE(coordinator->write(cancel_line(10)));
      cancel_sent = true;
    }
  }
  ASSERT_TRUE(long_run.done);
  EXPECT_EQ(long_run.done->finish, "cancel");
  // Fewer tokens than asked for shows that the cancel really cut the run short.
  EXPECT_LT(long_run.done->completion_tokens, 900u);
  auto queued = read_generation(*coordinator, 11);
  ASSERT_EQ(queued.events.size(), 1u) << "it started already cancelled";
  EXPECT_EQ(queued.done->finish, "cancel");
  EXPECT_EQ(queued.done->prompt_tokens, 0u);
  EXPECT_EQ(queued.done->completion_tokens, 0u);

  // A generation's own failure comes as its error event; the coordinator goes on.
  ASSERT_TRUE(coordinator->write(generate_line(12, greedy("", 4))));
  auto empty = read_generation(*coordinator, 12);
  EXPECT_EQ(empty.error, "the prompt is empty: nothing to generate from");

  ASSERT_TRUE(coordinator->write(R"({"op":"shutdown"})"
                                 "\n"));
  EXPECT_EQ(coordinator->wait_exit(30s), 0);
  EXPECT_FALSE(coordinator->read_line(5s).has_value());
  EXPECT_EQ(coordinator->rest(), "");
  // A limit of 0 ms makes a single check without waiting; no exit code means that the worker still
  // runs.
  EXPECT_FALSE(worker->wait_exit(0ms).has_value()) << "the worker outlives its client";
}


// The portable kernels named at start instead of the best: they need no AVX at all, and both
// processes run the whole generation on them.
TEST_F(Coordinator, ThePortableKernelsNamedAtStartGenerate) {
  // Has to be set before either child starts, because a child gets its environment when it is
  // spawned.
  const ScopedEnv portable(nn::kCpuVariantEnv, "x64");
  TempDir cache("qm-pool-cache");
  const std::string endpoint = loopback(free_port());
  auto worker = start_worker(endpoint, cache.path().string());
  auto coordinator = start_coordinator();
  load(*coordinator, {endpoint});
  ASSERT_TRUE(coordinator->write(generate_line(1, greedy("once upon a time", 8))));
  auto g = read_generation(*coordinator, 1);
  ASSERT_FALSE(g.error) << *g.error;
  ASSERT_TRUE(g.done);
  EXPECT_EQ(g.done->finish, "length");
  EXPECT_EQ(g.done->completion_tokens, 8u);
  EXPECT_FALSE(g.text.empty());
}

// What an ended child wrote on standard error, once its last line has arrived whole (it is read
// beside the child).
std::string whole_err(ChildRun& child) {
  (void)eventually([&] { return child.err().ends_with("\n"); }, 30s, 10ms);
  // If the wait ran out, this is whatever has arrived so far, so the caller's check fails and
  // shows it.
  return child.err();
}

// A processor without AVX, emulated (Debian's qemu-user as a Nehalem: SSE4.2 and nothing wider):
// the one executable starts there, takes kernels that processor runs, and the worker and the
// coordinator generate on them. Kernels that need AVX2, named at start, are refused with one line
// that names what the processor has, which shows the emulation hides the wider instructions.
TEST_F(Coordinator, AProcessorWithoutAvxStartsAndGenerates) {
  const std::string qemu = "/usr/bin/qemu-x86_64";
  if (::access(qemu.c_str(), X_OK) != 0) GTEST_SKIP() << "qemu-user is not installed (scripts/bootstrap installs it)";
  const std::vector<std::string> nehalem = {qemu, "-cpu", "Nehalem"};
  {
    // Limited to this block, so the worker and coordinator started after it choose their kernels
    // themselves.
    const ScopedEnv wider(nn::kCpuVariantEnv, "haswell");
    auto child = start_coordinator(nehalem);
    EXPECT_EQ(child->wait_exit(kWholeRunLimit), 1);
    EXPECT_FALSE(child->read_line(5s).has_value());
    EXPECT_THAT(whole_err(*child), HasSubstr("runs on this processor (SSE4.2): haswell: this processor lacks instructions it needs"));
  }
  TempDir cache("qm-pool-cache");
  const std::string endpoint = loopback(free_port());
  // Emulated, every step is many times slower: the announcement may take a while on a busy machine.
  auto worker = start_worker(endpoint, cache.path().string(), nehalem, kWholeRunLimit);
  auto coordinator = start_coordinator(nehalem);
  load(*coordinator, {endpoint});
  ASSERT_TRUE(coordinator->write(generate_line(1, greedy("once upon a time", 8))));
  auto g = read_generation(*coordinator, 1);
  ASSERT_FALSE(g.error) << *g.error;
  ASSERT_TRUE(g.done) << coordinator->err();
  EXPECT_EQ(g.done->completion_tokens, 8u);
  EXPECT_FALSE(g.text.empty());
}

// Kernels that cannot be loaded end every mode at its start with one line, before any engine.
TEST_F(Coordinator, KernelsThatCannotBeLoadedEndEachModeAtStartWithOneLine) {
  const ScopedEnv missing(nn::kCpuVariantEnv, "nonesuch");
  TempDir cache("qm-pool-cache");
  // Each entry pairs the arguments that select a mode with the name its error line has to begin
  // with; no arguments at all is the application itself.
  const std::vector<std::pair<std::vector<std::string>, std::string>> modes = {
      {{"--quillmoor-rpc-worker", loopback(free_port()), cache.path().string()}, "rpc worker"},
      {{"--quillmoor-rpc-coordinator"}, "rpc coordinator"},
      {{}, "quillmoor"},
  };
  for (const auto& [args, who] : modes) {
    // Started directly, as no mode gets far enough here to announce itself or answer.
    ChildRun child(kQuillmoor, args);
    EXPECT_EQ(child.wait_exit(30s), 1) << who;
    EXPECT_FALSE(child.read_line(5s).has_value()) << who;
    const std::string err = whole_err(child);
    EXPECT_THAT(err, StartsWith(who + ": the CPU kernels \"nonesuch\" named by QUILLMOOR_CPU_VARIANT are not in "));
    // Exactly one line feed: the error is a single line with nothing before or after it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// Runs the same greedy request first through our worker and then through llama.cpp's server, and
// expects identical text, so the coordinator does not depend on which of the two lends the device.
TEST_F(Coordinator, LlamaCppsOwnRpcServerServesTheSameGeneration) {
  TempDir cache("qm-pool-cache");
  const std::string ours = loopback(free_port());
  auto worker = start_worker(ours, cache.path().string());
  std::string expected;
  {
    // The block ends this coordinator before the second one starts; only its text is kept for
    // comparison.
    auto coordinator = start_coordinator();
    load(*coordinator, {ours});
    ASSERT_TRUE(coordinator->write(generate_line(1, greedy("once upon a time", 16))));
    expected = read_generation(*coordinator, 1).text;
  }
  const uint16_t port = free_port();
  auto server = start_llama_rpc_server(port);
  auto coordinator = start_coordinator();
  const auto ready = load(*coordinator, {loopback(port)});
  ASSERT_EQ(ready.devices.size(), 1u);
  EXPECT_THAT(ready.devices[0], StartsWith(loopback(port) + ": RPC"));
  ASSERT_TRUE(coordinator->write(generate_line(1, greedy("once upon a time", 16))));
  auto g = read_generation(*coordinator, 1);
  ASSERT_TRUE(g.done) << g.error.value_or("");
  EXPECT_EQ(g.done->completion_tokens, 16u);
  EXPECT_EQ(g.text, expected);
}

TEST_F(Coordinator, AWorkerThatDiesMidGenerationEndsOnlyTheCoordinator) {
  TempDir cache("qm-pool-cache");
  const std::string endpoint = loopback(free_port());
  auto worker = start_worker(endpoint, cache.path().string());
  auto coordinator = start_coordinator();
  load(*coordinator, {endpoint});
  // With 900 tokens asked for, the generation still has far to go when the first token arrives and
  // the worker is killed.
  ASSERT_TRUE(coordinator->write(generate_line(1, greedy("once upon a time", 900))));
  bool killed = false;
  bool done = false;
  while (true) {
    auto reply = read_reply(*coordinator, 60s);  // throws on a torn or foreign line
    // No reply means the end of the output or 60 silent seconds; the exit check after the loop
    // tells them apart.
    if (!reply) break;
    const auto* event = std::get_if<FromChild::Event>(&reply->kind);
    ASSERT_NE(event, nullptr);
    done = done || std::holds_alternative<WireEvent::Done>(event->event.kind);
    if (!killed && std::holds_alternative<WireEvent::Token>(event->event.kind)) {
      worker->kill();
      killed = true;
    }
  }
  EXPECT_TRUE(killed);
  // The cut-off generation must not be reported as finished; the exit code and the line on
  // standard error tell of the loss instead.
  EXPECT_FALSE(done);
  EXPECT_EQ(coordinator->wait_exit(30s), 1);
  EXPECT_EQ(coordinator->rest(), "") << "no torn line";
  EXPECT_THAT(coordinator->err(), HasSubstr("rpc coordinator: "));
}

}  // namespace
}  // namespace qm::test
