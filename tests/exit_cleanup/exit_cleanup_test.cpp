// Quitting the whole desktop start (on the in-memory back end) while a real child of every kind
// runs, each started through its own state's start path and each with a grandchild of its own and
// one in a session of its own: the decision server, a Python job, the lending's RPC worker behind
// its serve proxy, the pool coordinator, a media helper and a training helper; once with the
// servers running and a connection relayed through a client proxy, once with every server still
// starting (the decision server's and the lending's slots busy). After the exit clean-up every
// process of every tree has ended (each one a state records by that state's own step), the relayed
// connection is closed, the lending slot is empty, "mcp.json" is gone and no step failed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "job_process/helpers.h"
#include "job_process/registry.h"
#include "job_process/runner.h"
#include "lib/desktop.h"
#include "lib/exit_cleanup.h"
#include "lib/states.h"
#include "local_ai/pool/lending.h"
#include "local_ai/pool/pool.h"
#include "local_ai/pool/proxy/proxy.h"
#include "local_ai/pool/proxy/sockets.h"
#include "local_ai/pool/proxy/token.h"
#include "local_media/helper_job.h"
#include "local_media/media_files.h"
#include "python_env/registry.h"
#include "python_job/helpers.h"
#include "python_job/jobs.h"
#include "python_models/model_files.h"
#include "shell/headless.h"
#include "tavik_python/server.h"
#include "support/eventually.h"

namespace qm::lib {
namespace {

using namespace job_process::testing;  // NOLINT
namespace pool = local_ai::pool;

constexpr auto kLimit = std::chrono::seconds(60);
// The whole run, however loaded the machine: it takes about a second, and its own bounded waits
// stay below this.
constexpr auto kRunLimit = std::chrono::seconds(150);
// A port the product or the test chose free can be taken by another program before the child that
// was to listen on it binds it; the start then fails at once, saying so, and is tried again.
constexpr int kPortAttempts = 5;

bool wait_until(const std::function<bool()>& done) { return ::qm::test::eventually(done, kLimit); }

constexpr const char* kTreeNames[] = {"decider", "python-job", "worker", "coordinator", "media", "training"};

// A run that does not end says where it stopped: past the run's limit it prints the step the test
// was at, the jobs that have not ended, every child tree that has written its ids into the folder
// (see `tree_lines`) with its processes' states, and the test's threads with what they wait in;
// then it kills those trees and ends the test binary with a failure, rather than leaving CTest to
// kill a silent process.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, fs::path folder)
      : folder_(std::move(folder)), thread_([this, limit] { watch(limit); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void at(std::string step) {
    std::lock_guard lock(mutex_);
    step_ = std::move(step);
  }
  void job_started(const std::string& name) {
    std::lock_guard lock(mutex_);
    running_jobs_.push_back(name);
  }
  void job_ended(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::erase(running_jobs_, name);
  }

 private:
  static std::string first_line(const fs::path& path) {
    std::string text = read_text(path);
    for (char& c : text)
      if (c == '\0') c = ' ';
    return text.substr(0, text.find('\n'));
  }
  static std::string process_text(pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    char state = proc_state(pid);
    if (state == 0) return std::to_string(pid) + " gone";
    return std::to_string(pid) + " state " + state + " parent " + std::to_string(proc_parent(pid)) + " waiting in " +
           first_line(proc / "wchan") + ": " + first_line(proc / "cmdline");
  }

  void watch(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, limit, [this] { return done_; })) return;
    std::string report = "exit clean-up test: no end after " + std::to_string(limit.count()) + " s, stopped at: " + step_ + "\n";
    report += "  jobs not ended:";
    for (const auto& job : running_jobs_) report += " [" + job + "]";
    report += "\n";
    std::vector<pid_t> every_pid;
    for (std::string name : kTreeNames) {
      auto pids = read_pids(folder_ / (name + ".pids"));
      report += "  " + name + " tree:" + (pids.empty() ? " not started\n" : "\n");
      for (pid_t pid : pids) report += "    " + process_text(pid) + "\n";
      every_pid.insert(every_pid.end(), pids.begin(), pids.end());
    }
    report += "  threads of the test:\n";
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      report += "    " + task.path().filename().string() + " " + first_line(task.path() / "comm") + " waiting in " +
                first_line(task.path() / "wchan") + "\n";
    }
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    Watch(every_pid).kill_survivors();
    std::_Exit(1);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::string step_ = "setting up";
  std::vector<std::string> running_jobs_;
  const fs::path folder_;
  std::thread thread_;  // last, so it starts once everything it reads is made
};

// The lines every fake child starts with: a grandchild, a grandchild in a session of its own, and
// the three ids (its own first) written at once to "<name>.pids" beside the scripts.
std::string tree_lines(const fs::path& dir, const std::string& name) {
  const std::string file = (dir / name).string();
  return "sleep 1000 </dev/null >/dev/null 2>&1 & a=$!\n"
         "setsid sleep 1000 </dev/null >/dev/null 2>&1 & b=$!\n"
         "echo \"$$ $a $b\" > '" + file + ".tmp' && mv '" + file + ".tmp' '" + file + ".pids'\n";
}

// The lending's RPC worker: listens on the endpoint it is given, says so, and echoes every
// connection.
constexpr const char* kEchoWorker = R"PY(
import json, socket, sys, threading
host, port = sys.argv[1].rsplit(":", 1)
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    server.bind((host, int(port)))
except OSError:
    open(sys.argv[2], "w").close()
    raise
server.listen(16)
print(json.dumps({"type": "listening", "endpoint": sys.argv[1]}), flush=True)
def echo(connection):
    while True:
        data = connection.recv(65536)
        if not data:
            break
        connection.sendall(data)
    connection.close()
while True:
    connection, _ = server.accept()
    threading.Thread(target=echo, args=(connection,), daemon=True).start()
)PY";

// The decision server: ready at once ("ready"), or never ("starting"), which keeps its start, and so
// the server slot, busy through the exit.
constexpr const char* kFakeDecider = R"PY(
import http.server, json, os, sys, time
mode, args = sys.argv[1], sys.argv[2:]
if mode == "starting":
    time.sleep(1000)
port = int(args[args.index("--port") + 1])
key = os.environ["TAVIK_API_KEY"]
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        self.reply(200 if self.headers.get("Authorization") == "Bearer " + key else 401, {"data": []})
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.reply(200, {"answers": {"ok": True}})
http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
)PY";

// The Python job's script: its interpreter starts both grandchildren itself, then waits.
std::string python_job_script(const fs::path& dir) {
  const std::string file = (dir / "python-job").string();
  return "import quillmoor_job as job, os, subprocess, time\n"
         "args = job.parser().parse_args()\n"
         "a = subprocess.Popen(['sleep', '1000'])\n"
         "b = subprocess.Popen(['sleep', '1000'], start_new_session=True)\n"
         "with open('" + file + ".tmp', 'w') as f:\n"
         "    f.write('%d %d %d' % (os.getpid(), a.pid, b.pid))\n"
         "os.rename('" + file + ".tmp', '" + file + ".pids')\n"
         "job.stage(1, 2, 'waiting')\n"
         "time.sleep(1000)\n";
}

// Reads from a connected socket until it ends; true when it ended with an orderly close.
bool sees_eof(int socket) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  char buffer[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{socket, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
  return false;
}

// When the exit comes, the servers either run (the decision server waits with its slot free, the
// lending and the pool serve, and a connection is relayed) or are all still starting (the decision
// server's slot and the lending slot are busy, the pool's start waits for its coordinator).
enum class Servers { running, starting };

void quit_with_every_child_running(Servers servers) {
  const bool running = servers == Servers::running;
  ::signal(SIGPIPE, SIG_IGN);  // as the application does
  TempDir dir;
  Watchdog watchdog(kRunLimit, dir.path);  // before the rest, so it also watches all that ends with the run
  for (auto sub : {"config", "data", "cache", "runtime", "home"}) fs::create_directories(dir.path / sub);
  fs::permissions(dir.path / "runtime", fs::perms::owner_all);
  // Folders of its own, so nothing of another run (or a running instance) is found. Every test of
  // this binary sets them anew, so they are not put back.
  for (auto [name, sub] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                           {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "runtime"}})
    ::setenv(name, (dir.path / sub).c_str(), 1);

  // This executable's stand-in (the pool's two child modes; still starting, they never announce
  // themselves) and a media helper beside it.
  const fs::path bin = dir.path / "bin";
  write_script(dir.path / "echo_worker.py", kEchoWorker);
  const fs::path worker_port_taken = dir.path / "worker-port-taken";
  const std::string worker = running ? "  exec /usr/bin/python3 '" + (dir.path / "echo_worker.py").string() + "' \"$2\" '" +
                                           worker_port_taken.string() + "';;\n"
                                     : "  exec sleep 1000;;\n";
  const std::string coordinator =
      running ? "  echo '{\"type\":\"ready\",\"loadMs\":1,\"devices\":[\"fake\"]}'\n  exec sleep 1000;;\n" : "  exec sleep 1000;;\n";
  write_script(bin / "quillmoor", "#!/bin/sh\ncase \"$1\" in\n--quillmoor-rpc-worker)\n" + tree_lines(dir.path, "worker") + worker +
                                      "--quillmoor-rpc-coordinator)\n" + tree_lines(dir.path, "coordinator") + coordinator +
                                      "esac\nexit 3\n");
  write_script(bin / "quillmoor-fake-media", "#!/bin/sh\n" + tree_lines(dir.path, "media") + "wait\nexit $?\n#" +
                                                 std::string(local_media::kPlaceholderMaxBytes, 'x') + "\n");
  set_current_exe_for_tests(bin / "quillmoor");
  const fs::path training = write_script(dir.path / "train.sh", "#!/bin/sh\n" + tree_lines(dir.path, "training") + "wait\n");
  // The user's interpreter for the decision server: a wrapper that starts its grandchildren and
  // then becomes the server.
  write_script(dir.path / "fake_decider.py", kFakeDecider);
  const fs::path decider =
      write_script(dir.path / "python-decider", "#!/bin/sh\n" + tree_lines(dir.path, "decider") + "exec /usr/bin/python3 '" +
                                                    (dir.path / "fake_decider.py").string() + "' " +
                                                    (running ? "ready" : "starting") + " \"$@\"\n");

  // The Python job's model, runner and registered interpreter.
  const shell::PathResolver paths;
  python_models::Manifest manifest{"toy", "owner/toy", "0123456789abcdef0123456789abcdef01234567",
                                   {{"weights/w.safetensors", std::string(64, 'a'), 4, std::nullopt}}};
  const std::string manifest_text = rec::write(manifest);
  std::vector<python_models::ManifestEntry> models{{"toy", manifest_text}};
  const fs::path model_folder = python_models::python_model_dir(paths, "toy", models).value();
  fs::create_directories(model_folder / "weights");
  std::ofstream(model_folder / "weights" / "w.safetensors") << "wwww";
  const fs::path interpreters = paths.app_config_dir().value() / python_env::kInterpretersFileName;
  fs::create_directories(interpreters.parent_path());
  ASSERT_TRUE(python_env::save_added_interpreters(interpreters, {"/usr/bin/python3"}));
  const std::string job_script = python_job_script(dir.path);
  std::vector<python_job::RunnerSpec> runners{python_job::RunnerSpec{
      "toy_runner.py", job_script, "toy", "toy", {{"in.txt", 16}}, {}, "out.txt", 1024, std::chrono::seconds(600)}};
  python_job::JobContext job_context;
  job_context.paths = paths;
  job_context.emit = [](std::string_view, const std::string&) {};
  job_context.known_interpreter = [&](const std::string& path) {
    return python_env::is_known_interpreter(interpreters, path);
  };
  job_context.runners = runners;
  job_context.models = models;

  // A model file for the pool to serve.
  fs::create_directories(app_dirs().data / "local-models");
  std::ofstream(app_dirs().data / "local-models" / "tiny.gguf") << "not read by the fake coordinator";

  pool::PoolState* pool_state = nullptr;
  tavik_python::TavikPythonState* decider_state = nullptr;
  python_job::PythonJobState* python_state = nullptr;
  local_media::LocalMediaState* media_state = nullptr;
  local_media::train::LoraTrainState* training_state = nullptr;
  std::vector<std::future<std::string>> jobs;  // each job's end, as text
  auto start_job = [&](const std::string& name, std::function<std::string()> body) {
    watchdog.job_started(name);
    jobs.push_back(std::async(std::launch::async, [&watchdog, name, body = std::move(body)] {
      std::string end = body();
      watchdog.job_ended(name);
      return end;
    }));
  };
  std::vector<pid_t> pids;
  std::unique_ptr<Watch> watch;
  std::unique_ptr<Watch> own_steps;  // the trees that a state's own step must stop
  std::vector<pid_t> left_for_the_last_step;
  bool closed_before_the_lending_stopped = false;
  std::unique_ptr<log::Capture> capture;
  pool::proxy::Socket relayed;
  pool::proxy::Socket other_worker;
  bool ready = false;

  DesktopOptions options;
  options.backend = [] { return std::make_unique<shell::headless::Backend>(); };
  options.on_built = [&](shell::App& app) {
    pool_state = app.state<pool::PoolState>();
    decider_state = app.state<tavik_python::TavikPythonState>();
    python_state = app.state<python_job::PythonJobState>();
    media_state = app.state<local_media::LocalMediaState>();
    training_state = app.state<local_media::train::LoraTrainState>();
    auto* quit = static_cast<shell::headless::HeadlessTray*>(app.tray("main").get());
    auto give_up = [&] { quit->click("tray-quit"); };
    if (!pool_state || !decider_state || !python_state || !media_state || !training_state) return give_up();

    // The decision server, answered (its slot free) or still starting when the exit comes.
    tavik_python::TavikContext decider_context;
    decider_context.known_interpreter = [&](const std::string& path) { return path == decider.string(); };
    decider_context.log_file = dir.path / "logs" / "tavik-python.log";
    decider_context.start_budget = std::chrono::minutes(10);
    decider_context.poll_interval = std::chrono::milliseconds(20);
    watchdog.at(running ? "waiting for the decision server's answer" : "starting the decision server");
    start_job("decision server", [&, decider_context] {
      for (int attempt = 1;; ++attempt) {
        auto answer = tavik_python::tavik_python_decide(*decider_state, decider_context, decider.string(),
                                                        "corvenhale/tavik-4b", 1);
        if (answer) return std::string("answered");
        // The fake server's own words, in the log tail the failure ends with.
        bool port_taken = answer.error().message.find("Address already in use") != std::string::npos;
        if (!port_taken || attempt == kPortAttempts) return answer.error().message;
      }
    });
    if (running) {
      std::string answer = jobs.back().get();
      EXPECT_EQ(answer, "answered");
      if (answer != "answered") return give_up();
    }
    // The Python job.
    watchdog.at("starting the jobs");
    start_job("Python job", [&] {
      auto output = python_job::python_job_run(*python_state, job_context,
                                               test::job_body(7, "/usr/bin/python3", "toy", {{"in.txt", "hello"}}));
      return output ? std::string("finished") : output.error().message;
    });
    // The media helper, through the media job frame.
    start_job("media job", [&] {
      auto output = local_media::run_media_job(*media_state, std::string("exit-job"), [&](std::optional<fs::path>& work) -> Result<std::string> {
        work = dir.path / "media-work";
        fs::create_directories(*work);
        QM_TRY(auto run, local_media::run_media_helper(*media_state, "quillmoor-fake-media", {}, *work, std::nullopt,
                                                       {}, [](const std::string&) {}));
        return local_media::take_helper_output(*media_state, run, *work / "out.png", "not built");
      });
      return output ? std::string("finished") : output.error().message;
    });
    // The training helper: this build has no training start of its own, so it runs through the
    // shared runner with the training state's process id cell, as a training start would.
    start_job("training", [&] {
      std::atomic<bool> never{false};
      job_process::JobCommand command{training, {}, dir.path, std::nullopt, {}};
      auto outcome = job_process::run_job_process(command, training_state->pid, never, [](std::string_view) {});
      return outcome ? "exit " + std::to_string(outcome->exit_code) : outcome.error().message;
    });

    // Lending (the RPC worker behind the serve proxy), a pool whose coordinator uses it, and a
    // client proxy to it that relays one connection; or the lending and a pool both still starting.
    // The serve proxy's port is the test's choice, the worker's the lending's own.
    auto serve_proxy_port_taken = [](const std::string& failure) {
      return failure.rfind("cannot listen on ", 0) == 0 && failure.find(std::strerror(EADDRINUSE)) != std::string::npos;
    };
    if (running) {
      Result<local_ai::LendInfo> lent = fail("not tried");
      for (int attempt = 1; attempt <= kPortAttempts; ++attempt) {
        watchdog.at("lending (attempt " + std::to_string(attempt) + ")");
        fs::remove(worker_port_taken);
        auto bind = pool::free_loopback_addr();
        if (!bind) return give_up();
        lent = pool::pool_serve(*pool_state, bind->text(), app_dirs().cache);
        if (lent || !(serve_proxy_port_taken(lent.message()) || fs::exists(worker_port_taken))) break;
      }
      EXPECT_TRUE(lent) << lent.message();
      if (!lent) return give_up();
      watchdog.at("starting the pool");
      local_ai::PoolStartRequest start;
      start.model_file = "tiny.gguf";
      start.workers = {lent->endpoint};
      auto started = pool::pool_start(*pool_state, start);
      EXPECT_TRUE(started) << started.message();
      watchdog.at("relaying a connection through the client proxy");
      auto token = pool::proxy::parse_token_hex(lent->token);
      auto lender = pool::SocketAddress::parse(lent->endpoint);
      if (!token || !lender) return give_up();
      auto client = pool::proxy::start_client_proxy(*lender, *token);
      EXPECT_TRUE(client) << client.message();
      if (!client) return give_up();
      relayed = pool::proxy::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const pool::SocketAddress& near = client->address();
      EXPECT_EQ(::connect(relayed.get(), near.raw(), near.raw_length()), 0);
      if (auto slot = pool_state->client_proxies.lock()) (*slot)->push_back(std::move(*client));
      EXPECT_EQ(::send(relayed.get(), "ping", 4, 0), 4);
      std::string echoed;
      char buffer[16];
      EXPECT_TRUE(wait_until([&] {
        ssize_t n = ::recv(relayed.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) echoed.append(buffer, static_cast<size_t>(n));
        return echoed.size() >= 4 || n == 0;
      }));
      EXPECT_EQ(echoed, "ping") << "the relay through both proxies to the worker";
    } else {
      start_job("lending", [&] {
        for (int attempt = 1;; ++attempt) {
          auto bind = pool::free_loopback_addr();
          if (!bind) return bind.message();
          auto lent = pool::pool_serve(*pool_state, bind->text(), app_dirs().cache);
          if (lent) return std::string("lending");
          if (!serve_proxy_port_taken(lent.message()) || attempt == kPortAttempts) return lent.message();
        }
      });
      // The pool's worker: a listener that accepts (the start's probe) and nothing more.
      other_worker = pool::proxy::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const pool::SocketAddress any = pool::SocketAddress::v4({127, 0, 0, 1}, 0);
      EXPECT_EQ(::bind(other_worker.get(), any.raw(), any.raw_length()), 0);
      EXPECT_EQ(::listen(other_worker.get(), 16), 0);
      auto listening = pool::proxy::local_address(other_worker.get());
      if (!listening) return give_up();
      start_job("pool", [&, worker = listening->text()] {
        local_ai::PoolStartRequest start;
        start.model_file = "tiny.gguf";
        start.workers = {worker};
        auto started = pool::pool_start(*pool_state, start);
        return started ? std::string("pooling") : started.message();
      });
    }

    // Every tree is up: three processes each, and each state records its child.
    std::vector<pid_t> stopped_by_own_step;
    for (std::string name : kTreeNames) {
      watchdog.at("waiting for the " + name + " tree's process ids");
      auto some = wait_for_pids(dir.path / (name + ".pids"), 3);
      EXPECT_EQ(some.size(), 3u) << name;
      pids.insert(pids.end(), some.begin(), some.end());
      // The coordinator is held by no state, and the lending slot is busy while its worker starts:
      // the last step alone reaches those.
      if (name != "coordinator" && (running || name != "worker")) stopped_by_own_step.insert(stopped_by_own_step.end(), some.begin(), some.end());
    }
    watchdog.at("waiting for every state to record its child");
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(decider_state->recorded->mutex);
      return decider_state->recorded->pid.has_value() && python_state->pid.load() != 0 &&
             media_state->pid.load() != 0 && training_state->pid.load() != 0;
    }));
    watch = std::make_unique<Watch>(pids);
    EXPECT_TRUE(watch->all_alive_now());
    own_steps = std::make_unique<Watch>(stopped_by_own_step);
    // The last step looks first at what the steps before it left running: each tree that a state
    // records must already be gone by its own step, not only by the sweep of every tracked child.
    // Likewise the relayed connection is closed by the step that closes the pool proxies, before
    // the lender behind it stops (which would end it too).
    if (running) {
      set_exit_step(ExitStep::stop_lending, [&] {
        watchdog.at("exit clean-up: the relayed connection's close, before the lending stops");
        closed_before_the_lending_stopped = sees_eof(relayed.get());
        watchdog.at("exit clean-up: stopping the lending");
        pool::stop_lending_at_exit(*pool_state);
        watchdog.at("exit clean-up: the steps after the lending's");
      });
    }
    set_exit_step(ExitStep::kill_tracked_children, [&] {
      watchdog.at("exit clean-up: the end of the trees that the states' own steps stop");
      left_for_the_last_step = own_steps->still_running(kLimit);
      watchdog.at("exit clean-up: killing every tracked tree");
      job_process::kill_all_tracked_trees();
      watchdog.at("exit clean-up: the shell's end after the last step");
    });

    std::ofstream(app_dirs().config / "mcp.json") << R"({"port":1,"token":"t"})";
    ready = pids.size() == 18;
    capture = std::make_unique<log::Capture>();
    watchdog.at("exit clean-up: its first steps");
    quit->click("tray-quit");
  };
  EXPECT_EQ(start_desktop({"quillmoor"}, options), 0);
  ASSERT_TRUE(ready);

  EXPECT_TRUE(left_for_the_last_step.empty())
      << left_for_the_last_step.size() << " processes were left for the last step by their own";
  // Every process of every tree has ended, reaped or not.
  watchdog.at("after the exit: the end of every process");
  std::vector<pid_t> survivors = watch->still_running(kLimit);
  EXPECT_TRUE(survivors.empty()) << survivors.size() << " processes outlived the exit";
  watch->kill_survivors();
  if (running) {
    EXPECT_TRUE(closed_before_the_lending_stopped) << "the relayed connection is closed";
  }
  EXPECT_FALSE(fs::exists(app_dirs().config / "mcp.json"));
  EXPECT_EQ(pool::proxy::running_proxy_entries(), 0u);
  EXPECT_TRUE(capture->messages(log::Level::error).empty()) << capture->messages(log::Level::error).front();

  // Each job ends with its child's end.
  std::vector<std::string> ends;
  watchdog.at("after the exit: the end of each job");
  for (auto& job : jobs) {
    if (!job.valid()) {  // the decision server's answer, taken before the exit
      ends.push_back("answered");
      continue;
    }
    ASSERT_EQ(job.wait_for(kLimit), std::future_status::ready);
    ends.push_back(job.get());
  }
  if (!running) {
    EXPECT_EQ(ends[0].rfind("Tavik stopped while starting", 0), 0u) << ends[0];
    EXPECT_EQ(ends[4].rfind("the RPC worker did not start", 0), 0u) << ends[4];
    EXPECT_EQ(ends[5].rfind("the pool coordinator exited while loading", 0), 0u) << ends[5];
  }
  EXPECT_EQ(decider_state->server, nullptr);
  EXPECT_FALSE(decider_state->recorded->pid.has_value());
  EXPECT_NE(ends[1], "finished");
  EXPECT_NE(ends[2], "finished");
  EXPECT_EQ(ends[3], "exit " + std::to_string(128 + SIGKILL));
  EXPECT_EQ(python_state->pid.load(), 0u);
  EXPECT_EQ(media_state->pid.load(), 0u);
  EXPECT_EQ(training_state->pid.load(), 0u);
  {
    auto lending = pool_state->lending.lock();
    ASSERT_TRUE(lending);
    EXPECT_FALSE(**lending) << "the lending slot is empty";
  }

  // The coordinator stays in its slot, killed, until the pool is stopped; then nothing is tracked.
  watchdog.at("stopping the pool");
  pool::pool_stop(*pool_state);
  EXPECT_TRUE(job_process::tracked_pids().ids().empty());
  for (pid_t pid : pids) EXPECT_TRUE(wait_until([pid] { return gone_from_proc(pid); })) << pid;
  set_current_exe_for_tests({});
  reset_exit_steps();
  watchdog.at("the test's own clean-up");
}

TEST(ExitCleanupWithRealChildren, QuitStopsEveryChildWhileTheServersRun) {
  quit_with_every_child_running(Servers::running);
}

TEST(ExitCleanupWithRealChildren, QuitStopsEveryChildWhileTheServersStart) { quit_with_every_child_running(Servers::starting); }

}  // namespace
}  // namespace qm::lib
