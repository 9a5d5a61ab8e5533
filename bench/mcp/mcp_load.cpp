// Load on the MCP server: N concurrent clients (50 by default), each on its own keep-alive
// connection with its own session, post "tools/call" requests back to back for a fixed time (10 s)
// against a page that answers at once. Reports requests per second, p50/p99 latency, lost and
// misrouted replies, and the process's resident memory over the run; then runs the same clients
// against the peer, a minimal Node.js HTTP server answering in-process (no page round trip), and
// prints the ratio of the two throughputs.
//
//   bench_mcp_load [--clients 50] [--seconds 10] [--no-peer] [--no-sessions] [--idle-sessions 3000] [--rounds 3]
//
// Without sessions the clients post with no "mcp-session-id": no session list is sent per request.
//
// Exits 1 when a reply was lost or misrouted, a request is still pending, or memory grew.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ids.h"
#include "core/clock.h"
#include "mcp/commands.h"
#include "mcp/sessions.h"
#include "net_runtime/runtime.h"

// Measures an in-process server by driving it over real loopback connections. A request goes from
// a client coroutine through the server to the page's emit, which queues it; the page's thread
// takes it out, replies through the shared server state, and the client checks the id that comes
// back. Server, page and clients share one process, so the memory figures cover all three. The
// page must be attached to the state before the server starts, and the server is stopped before
// the external peer is driven by the same client code. Lost, misrouted or refused replies, pending
// requests and memory growth decide the exit code; the printed ratios do not.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Makes each awaited operation return its error code in a tuple instead of throwing, so a broken
// connection becomes a counted result and not an exception that ends the coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Filled by position in several places, such as Options{clients, 1, false} for a warm-up, so
// reordering or inserting fields silently changes what those runs do.
struct Options {
  int clients = 50;
  int seconds = 10;
  bool peer = true;
  bool sessions = true;  // each client opens a session first, as MCP clients do
  int idle_sessions = 3000;  // a second run with this many idle sessions besides the clients' (0: none)
  int rounds = 3;            // then interleaved rounds without and with them (0: none)
};

// ---- the page: answers every forwarded request at once, on a thread of its own ----

class Page {
 public:
  // The thread starts inside the constructor and at once uses the mutex, the queue and the stop
  // flag. It first touches state_ when a request is queued, which is why attach can come later.
  Page() : thread_([this] { run(); }) {}
  // Setting the flag under the mutex keeps the wake-up from slipping in between the thread's check
  // of the condition and its sleep. Requests still queued at that moment are dropped without a
  // reply.
  ~Page() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Must run before the server can emit a request: run() dereferences state_ without a check, and
  // the pointer is written here without the mutex.
  void attach(std::shared_ptr<qm::mcp::McpState> state) { state_ = std::move(state); }

  // Called by the server through host.emit. It returns as soon as the event is queued or counted,
  // so the server's caller does not wait for the reply, which comes later from run(). Any event
  // other than a request is taken as a session-list event and just counted.
  qm::Status emit(std::string_view event, std::string json) {
    if (event != qm::mcp::kRequestEvent) {
      session_events_.fetch_add(1, std::memory_order_relaxed);
      return qm::ok();
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(json));
    }
    cv_.notify_one();
    return qm::ok();
  }

  uint64_t requests() const { return requests_; }
  uint64_t session_events() const { return session_events_; }

 private:
  // The JSON-RPC id of the forwarded body: {"id":"<36>","body":"{\"jsonrpc\":\"2.0\",\"id\":N,...
  static std::string rpc_id(const std::string& event) {
    // The key includes the backslashes, so it matches the id inside the escaped body and not the
    // outer "id" of the event. For a body holding \"id\":4294967297, the function returns
    // 4294967297. An id that is not a number gives an empty string, and a missing one gives
    // "null".
    static const std::string key = R"(\"id\":)";
    auto at = event.find(key);
    if (at == std::string::npos) return "null";
    at += key.size();
    // If the digits run to the end of the text, end is npos; the length is then huge and substr
    // cuts it to what is there.
    auto end = event.find_first_not_of("0123456789", at);
    return event.substr(at, end - at);
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::deque<std::string> batch;
      // Swapping takes the whole backlog in one step, so the lock is held briefly and emit can go
      // on queueing while this batch is answered.
      batch.swap(queue_);
      // Replies are sent without the mutex; holding it would block each emit for the length of the
      // batch.
      lock.unlock();
      for (const auto& event : batch) {
        ++requests_;
        // The event starts with {"id":" which is 7 characters, followed by the 36 characters of
        // the server's own request id. That id routes the reply; the JSON-RPC id goes into the
        // reply's body.
        std::string id = event.substr(7, 36);
        std::string body = rpc_id(event);
        // Without a numeric id there is nothing to echo, so the request is completed with an empty
        // body.
        if (body == "null" || body.empty()) {
          qm::mcp::mcp_respond(*state_, id, "");
        } else {
          // Echoing the number is what lets the client tell its own reply from another request's.
          qm::mcp::mcp_respond(*state_, id, R"({"jsonrpc":"2.0","id":)" + body + R"(,"result":{"content":[]}})");
        }
      }
      lock.lock();
    }
  }

  std::shared_ptr<qm::mcp::McpState> state_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stop_ = false;
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> session_events_{0};
  // Declared last so that it is constructed last: the thread uses the members above from its first
  // moment.
  std::thread thread_;
};

// ---- the clients ----

// Latencies in 10 µs buckets up to 1 s (the last bucket holds everything slower). Fixed size and
// allocated before the run, so the bench's own bookkeeping does not show up as memory growth.
class Histogram {
 public:
  // Buckets 0 to 99,999 cover 10 µs each, together 1 s; the one extra bucket takes the overflow.
  static constexpr size_t kBuckets = 100'001;
  Histogram() : buckets_(kBuckets) {}
  // For example, 1,234 µs goes to bucket 123, and 3 s is clamped to the last bucket. The counters
  // are atomic because clients running on both driver threads record into the same histogram.
  void record(uint64_t us) { buckets_[std::min<uint64_t>(us / 10, kBuckets - 1)].fetch_add(1, std::memory_order_relaxed); }
  // Milliseconds below which the fraction `p` of the recorded latencies lie.
  double percentile(double p) const {
    uint64_t total = 0;
    for (const auto& b : buckets_) total += b.load();
    if (total == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(p * static_cast<double>(total));
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += buckets_[i].load();
      if (seen > rank) return (i + 1) * 10 / 1000.0;
    }
    // Reached when p is 1, since the running count cannot exceed the total.
    return kBuckets * 10 / 1000.0;
  }

 private:
  std::vector<std::atomic<uint32_t>> buckets_;
};

// Each client has its own, so plain integers suffice; drive adds them up after both threads have
// finished.
struct Tally {
  uint64_t answered = 0;
  uint64_t lost = 0;       // sent, no answer
  uint64_t misrouted = 0;  // answered with another request's reply
  uint64_t refused = 0;    // answered with a status other than 200
};

// The buffer belongs to the connection and not to a single exchange, because a read may take in
// bytes past the end of one response and the next read has to start with them.
struct Connection {
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::string token;
  std::optional<std::string> session;
};

// One request on the connection, read to its answer; none when the connection failed.
asio::awaitable<std::optional<http::response<http::string_body>>> exchange(Connection& c, http::verb verb, std::string body) {
  http::request<http::string_body> req{verb, "/", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, "Bearer " + c.token);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "application/json, text/event-stream");
  if (c.session) req.set("mcp-session-id", *c.session);
  req.body() = std::move(body);
  // Sets the Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  // A failed write or read gives no result, and the caller must then treat the connection as
  // finished.
  auto [wec, wn] = co_await http::async_write(c.stream, req, use_tuple);
  if (wec) co_return std::nullopt;
  http::response<http::string_body> res;
  auto [rec, rn] = co_await http::async_read(c.stream, c.buffer, res, use_tuple);
  if (rec) co_return std::nullopt;
  co_return res;
}

// Not inlined: g++ 12 misreads the coroutine frame's allocation when the ramp is inlined into its caller.
[[gnu::noinline]] asio::awaitable<void> client(uint16_t port, std::string token, bool sessions, Clock::time_point deadline, uint64_t number,
                             Tally& tally, Histogram& latency) {
  // The coroutine's steps run one after another even with two threads on the io_context, so the
  // connection needs no lock or strand.
  auto executor = co_await asio::this_coro::executor;
  Connection c{beast::tcp_stream(executor), {}, std::move(token), std::nullopt};
  auto [cec] = co_await c.stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
  if (cec) {
    ++tally.lost;
    co_return;
  }
  if (sessions) {
    auto init = co_await exchange(
        c, http::verb::post,
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"load","version":"1"}}})");
    // A client that cannot open its session counts as one lost reply and sends no load; it does
    // not go on without a session.
    if (!init || init->result_int() != 200) {
      ++tally.lost;
      co_return;
    }
    // From here on exchange sends this id with each request on the connection.
    c.session = std::string((*init)["mcp-session-id"]);
  }
  uint64_t n = 0;
  // The deadline is checked between requests, so one already sent is still awaited and counted.
  while (Clock::now() < deadline) {
    // The client's number fills the upper 32 bits and its request count the lower ones, which
    // makes ids unique across clients. Client 1's first request is 4294967297 and client 2's
    // second is 8589934594. Numbers start at 1, so no id equals the 0 used by initialize.
    uint64_t id = (number << 32) | ++n;
    std::string ids = std::to_string(id);
    std::string body = R"({"jsonrpc":"2.0","id":)" + ids +
                       R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello"}}})";
    auto began = Clock::now();
    auto res = co_await exchange(c, http::verb::post, std::move(body));
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count();
    // The connection cannot be used after a failure, so the loop ends; a refused or misrouted
    // reply leaves it usable and the loop goes on.
    if (!res) {
      ++tally.lost;
      break;
    }
    if (res->result_int() != 200) {
      ++tally.refused;
      continue;
    }
    // The comma after the id makes it match in full: without it, 4294967297 would also be found in
    // 42949672970.
    if (res->body().find(R"("id":)" + ids + ",") == std::string::npos) {
      ++tally.misrouted;
      continue;
    }
    ++tally.answered;
    // Just the correct replies reach the histogram, so fast refusals cannot improve the
    // percentiles.
    latency.record(static_cast<uint64_t>(took));
  }
  // Ends the session on the server. After a lost connection this exchange simply fails, and its
  // result is ignored.
  if (c.session) (void)co_await exchange(c, http::verb::delete_, "");
  beast::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

struct Result {
  double seconds = 0;
  Tally total;
  std::shared_ptr<Histogram> latency;
  // Counts correct replies over the whole run, including the time to connect and to open and close
  // sessions.
  double rps() const { return seconds > 0 ? total.answered / seconds : 0; }
  double percentile(double p) const { return latency->percentile(p); }
};

// Runs all clients to their end and returns the summed result. The caller can pass a histogram it
// allocated earlier, which main does to keep that allocation out of the memory figures.
Result drive(uint16_t port, const std::string& token, bool sessions, const Options& options,
             std::shared_ptr<Histogram> latency = std::make_shared<Histogram>()) {
  asio::io_context io;
  // Sized once and not resized afterwards, because each client holds a reference to its element.
  std::vector<Tally> tallies(options.clients);
  auto began = Clock::now();
  auto deadline = began + std::chrono::seconds(options.seconds);
  for (int i = 0; i < options.clients; ++i) {
    asio::co_spawn(io, client(port, token, sessions, deadline, static_cast<uint64_t>(i + 1), tallies[i], *latency), asio::detached);
  }
  // Two threads drive the clients: enough to keep the server busy without starving it of cores.
  std::thread helper([&] { io.run(); });
  io.run();
  // Both threads must be done before the tallies are read, as nothing else synchronises them.
  helper.join();
  Result result;
  result.latency = std::move(latency);
  result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  for (auto& t : tallies) {
    result.total.answered += t.answered;
    result.total.lost += t.lost;
    result.total.misrouted += t.misrouted;
    result.total.refused += t.refused;
  }
  return result;
}

// ---- memory ----

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  // The first two fields are the total and the resident size in pages: 2,560 resident pages of
  // 4,096 bytes are 10 MiB. If the file cannot be read the result is 0.
  statm >> pages >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

class RssSampler {
 public:
  RssSampler() : thread_([this] { run(); }) {}
  ~RssSampler() { stop(); }
  void stop() {
    // The exchange lets stop() be called twice, as happens when main stops the sampler and the
    // destructor runs later; a second join would throw. The call can take about 250 ms, since the
    // thread's sleep is not interrupted.
    if (done_.exchange(true)) return;
    thread_.join();
  }
  std::vector<double> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  void run() {
    while (!done_) {
      {
        std::lock_guard lock(mutex_);
        samples_.push_back(rss_mib());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  mutable std::mutex mutex_;
  std::vector<double> samples_;
  std::atomic<bool> done_{false};
  // Last for the same reason as in Page: the thread reads the flag and takes the mutex as soon as
  // it starts.
  std::thread thread_;
};

// ---- the peer ----

struct Peer {
  pid_t pid = -1;
  // Write end of the child's standard input; holding it open is what keeps the peer running.
  int in = -1;
  uint16_t port = 0;

  // Starts node with the script and the token, then blocks until the child prints its port as one
  // line. Output that ends early or holds no number gives port 0 and false; the destructor still
  // cleans up the child.
  bool start(const std::string& script, const std::string& token) {
    int to_child[2], from_child[2];
    // Close-on-exec matters here: if the child inherited the write end of its own input, it would
    // not see that input end when the parent closes it. The copies made by dup2 on descriptors 0
    // and 1 do not carry the flag.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<std::string> args = {"node", script, token};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    if (rc != 0) {
      ::close(from_child[0]);
      return false;
    }
    std::string line;
    char c;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(from_child[0]);
    port = static_cast<uint16_t>(std::atoi(line.c_str()));
    return port != 0;
  }
  ~Peer() {
    if (in >= 0) ::close(in);  // the peer ends when its input ends
    if (pid > 0) {
      int status = 0;
      // Waits up to 50 * 20 ms = 1 s for the child to leave by itself. If the loop has already
      // reaped it, the next waitpid returns -1 and not 0, so no signal is sent to a pid that is
      // gone.
      for (int i = 0; i < 50 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
  }
};

void print(const char* name, const Result& r) {
  std::printf("%-22s %9.0f req/s  p50 %6.2f ms  p99 %6.2f ms  answered %llu  lost %llu  misrouted %llu  refused %llu\n",
              name, r.rps(), r.percentile(0.50), r.percentile(0.99), static_cast<unsigned long long>(r.total.answered),
              static_cast<unsigned long long>(r.total.lost), static_cast<unsigned long long>(r.total.misrouted),
              static_cast<unsigned long long>(r.total.refused));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option without its value, or an unknown one, is skipped silently; atoi turns text that is
    // not a number into 0.
    if (a == "--clients" && i + 1 < argc) options.clients = std::atoi(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) options.seconds = std::atoi(argv[++i]);
    else if (a == "--no-peer") options.peer = false;
    else if (a == "--no-sessions") options.sessions = false;
    else if (a == "--idle-sessions" && i + 1 < argc) options.idle_sessions = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) options.rounds = std::atoi(argv[++i]);
  }
  // A fresh directory name per run keeps the server's configuration apart from that of other runs.
  const auto config = std::filesystem::temp_directory_path() / ("qm-mcp-bench-" + qm::uuid_v4());

  auto page = std::make_shared<Page>();
  qm::mcp::McpHost host;
  // The page has to exist before the state, whose host calls it, while the page needs the state to
  // reply. That circle is why the state is handed over by attach afterwards.
  host.emit = [page](std::string_view event, std::string json) { return page->emit(event, std::move(json)); };
  host.config_dir = [config]() -> qm::Result<std::filesystem::path> { return config; };
  auto state = qm::mcp::McpState::create(std::move(host));
  page->attach(state);
  auto info = qm::mcp::mcp_server_start(*state);
  if (!info) {
    std::fprintf(stderr, "start failed: %s\n", info.message().c_str());
    return 1;
  }
  std::printf("mcp load: %d clients, %d s, server runtime %zu threads, %u cores\n", options.clients, options.seconds,
              qm::net::Runtime::shared().threads(), std::thread::hardware_concurrency());

  // A short warm-up fills the allocator's pools before memory is watched.
  (void)drive(*info->port, *info->token, options.sessions, Options{options.clients, 1, false});
  // Allocated and zeroed before the first memory reading; its 100,001 counters of 4 bytes would
  // otherwise show up as about 0.4 MB of growth.
  auto histogram = std::make_shared<Histogram>();
  double before = rss_mib();
  RssSampler sampler;
  Result ours = drive(*info->port, *info->token, options.sessions, options, histogram);
  sampler.stop();
  double after = rss_mib();
  print(options.sessions ? "mcp server (sessions)" : "mcp server (no session)", ours);
  auto samples = sampler.samples();
  double peak = samples.empty() ? after : *std::max_element(samples.begin(), samples.end());
  // All clients have finished by now, so an entry still in this table is a request that nobody is
  // waiting for, and it fails the bench. The session count is just printed.
  size_t pending = (*state->pending.lock())->size();
  size_t sessions = (*state->sessions.lock())->size();
  std::printf("memory: rss %.1f MiB before, %.1f MiB peak, %.1f MiB after (growth %+.1f MiB); pending %zu, sessions %zu\n",
              before, peak, after, after - before, pending, sessions);
  std::printf("page: %llu requests answered, %llu session-list events\n", static_cast<unsigned long long>(page->requests()),
              static_cast<unsigned long long>(page->session_events()));

  // The same clients again while many idle sessions exist (clients that connected and went quiet).
  bool idle_sound = true;
  std::vector<std::string> idle_ids;
  // Puts the idle sessions straight into the server's table, without connections. The lock is
  // released before the change is announced.
  auto add_idle_sessions = [&] {
    {
      auto table = state->sessions.lock();
      for (int i = 0; i < options.idle_sessions; ++i) {
        // Ids are made on the first call and reused later, so each round adds the same sessions
        // and remove_idle_sessions finds them all.
        if (idle_ids.size() <= static_cast<size_t>(i)) idle_ids.push_back(qm::uuid_v4());
        qm::mcp::McpSession idle;
        idle.client = "idle client " + std::to_string(i);
        idle.last_seen = qm::SteadyClock::now();
        idle.connected_at = qm::unix_millis();
        (*table)->insert_or_assign(idle_ids[static_cast<size_t>(i)], std::move(idle));
      }
    }
    qm::mcp::announce_mcp_sessions(*state);
  };
  auto remove_idle_sessions = [&] {
    {
      auto table = state->sessions.lock();
      for (const auto& id : idle_ids) (*table)->erase(id);
    }
    qm::mcp::announce_mcp_sessions(*state);
  };
  if (options.idle_sessions > 0) {
    add_idle_sessions();
    // Read after the sessions were added, so that the difference printed below is about the run
    // itself.
    const auto events_before = page->session_events();
    Result crowded = drive(*info->port, *info->token, options.sessions, options, std::make_shared<Histogram>());
    char name[64];
    std::snprintf(name, sizeof name, "mcp server (%d idle sessions)", options.idle_sessions);
    print(name, crowded);
    std::printf("page: %llu session-list events during the crowded run\n",
                static_cast<unsigned long long>(page->session_events() - events_before));
    if (ours.rps() > 0) {
      std::printf("ratio %-44s %8.2f  (with / without the idle sessions, goal >= 0.90)\n", "requests per second",
                  crowded.rps() / ours.rps());
    }
    idle_sound = crowded.total.lost == 0 && crowded.total.misrouted == 0 && crowded.total.refused == 0;

    // Two runs one after the other also measure how the machine's load drifted between them. The
    // same comparison in interleaved rounds, best of each, shows what the idle sessions cost.
    if (options.rounds > 0) {
      // Each round lasts half the normal time but at least 1 s: 10 s becomes 5 s, and 1 s stays 1
      // s.
      const Options round{options.clients, std::max(1, options.seconds / 2), false, options.sessions, options.idle_sessions, 0};
      double best_without = 0, best_with = 0;
      for (int r = 0; r < options.rounds; ++r) {
        // In the first round this removes the sessions left from the crowded run. Each round ends
        // with them in the table again, and they stay there until the server stops.
        remove_idle_sessions();
        Result without = drive(*info->port, *info->token, options.sessions, round, std::make_shared<Histogram>());
        add_idle_sessions();
        Result with = drive(*info->port, *info->token, options.sessions, round, std::make_shared<Histogram>());
        best_without = std::max(best_without, without.rps());
        best_with = std::max(best_with, with.rps());
        // Speed is taken from the best round, but a single bad reply in any round fails the bench.
        idle_sound = idle_sound && without.total.lost == 0 && without.total.misrouted == 0 && without.total.refused == 0 &&
                     with.total.lost == 0 && with.total.misrouted == 0 && with.total.refused == 0;
      }
      std::printf("interleaved: %d rounds of %d s, best %.0f req/s without, %.0f req/s with the idle sessions\n",
                  options.rounds, round.seconds, best_without, best_with);
      if (best_without > 0) {
        std::printf("ratio %-44s %8.2f  (best of interleaved rounds, goal >= 0.90)\n", "requests per second",
                    best_with / best_without);
      }
    }
  }
  (void)qm::mcp::mcp_server_stop(*state);
  std::filesystem::remove_all(config);

  // The growth limit is 16 MiB between the readings before and after the main run; the peak is not
  // judged, and a process that shrank passes.
  bool sound = ours.total.lost == 0 && ours.total.misrouted == 0 && ours.total.refused == 0 && pending == 0 &&
               after - before < 16.0 && idle_sound;
  if (options.peer) {
    Peer peer;
    const std::string script = std::string(QM_SOURCE_DIR) + "/bench/mcp/peer_server.mjs";
    const std::string token = qm::uuid_v4();
    if (!peer.start(script, token)) {
      std::printf("peer: node could not be started; no ratio\n");
    } else {
      (void)drive(peer.port, token, false, Options{options.clients, 1, false});
      // The peer is driven without sessions whatever the options say, so with sessions on, the
      // ratio also contains their cost on the server's side.
      Result theirs = drive(peer.port, token, false, options);
      print("peer (node http)", theirs);
      if (theirs.rps() > 0) {
        std::printf("ratio %-44s %8.2f  (mcp server / node http, higher is better)\n", "requests per second", ours.rps() / theirs.rps());
        std::printf("ratio %-44s %8.2f  (mcp server / node http, lower is better)\n", "p99 latency",
                    theirs.percentile(0.99) > 0 ? ours.percentile(0.99) / theirs.percentile(0.99) : 0.0);
      }
    }
  }
  if (!sound) std::printf("FAILED: lost, misrouted or refused replies, requests left pending, or memory growth\n");
  return sound ? 0 : 1;
}
