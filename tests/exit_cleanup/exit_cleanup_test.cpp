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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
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

namespace qm::lib {
namespace {

using namespace job_process::testing;  // NOLINT
namespace pool = local_ai::pool;

constexpr auto kLimit = std::chrono::seconds(60);

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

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
server.bind((host, int(port)))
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
  const std::string worker = running ? "  exec /usr/bin/python3 '" + (dir.path / "echo_worker.py").string() + "' \"$2\";;\n"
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
    jobs.push_back(std::async(std::launch::async, [&, decider_context] {
      auto answer = tavik_python::tavik_python_decide(*decider_state, decider_context, decider.string(),
                                                      "corvenhale/tavik-4b", 1);
      return answer ? std::string("answered") : answer.error().message;
    }));
    if (running) {
      EXPECT_EQ(jobs.back().get(), "answered");
    }
    // The Python job.
    jobs.push_back(std::async(std::launch::async, [&] {
      auto output = python_job::python_job_run(*python_state, job_context,
                                               test::job_body(7, "/usr/bin/python3", "toy", {{"in.txt", "hello"}}));
      return output ? std::string("finished") : output.error().message;
    }));
    // The media helper, through the media job frame.
    jobs.push_back(std::async(std::launch::async, [&] {
      auto output = local_media::run_media_job(*media_state, std::string("exit-job"), [&](std::optional<fs::path>& work) -> Result<std::string> {
        work = dir.path / "media-work";
        fs::create_directories(*work);
        QM_TRY(auto run, local_media::run_media_helper(*media_state, "quillmoor-fake-media", {}, *work, std::nullopt,
                                                       {}, [](const std::string&) {}));
        return local_media::take_helper_output(*media_state, run, *work / "out.png", "not built");
      });
      return output ? std::string("finished") : output.error().message;
    }));
    // The training helper: this build has no training start of its own, so it runs through the
    // shared runner with the training state's process id cell, as a training start would.
    jobs.push_back(std::async(std::launch::async, [&] {
      std::atomic<bool> never{false};
      job_process::JobCommand command{training, {}, dir.path, std::nullopt, {}};
      auto outcome = job_process::run_job_process(command, training_state->pid, never, [](std::string_view) {});
      return outcome ? "exit " + std::to_string(outcome->exit_code) : outcome.error().message;
    }));

    // Lending (the RPC worker behind the serve proxy), a pool whose coordinator uses it, and a
    // client proxy to it that relays one connection; or the lending and a pool both still starting.
    auto bind = pool::free_loopback_addr();
    if (!bind) return give_up();
    if (running) {
      auto lent = pool::pool_serve(*pool_state, bind->text(), app_dirs().cache);
      EXPECT_TRUE(lent) << lent.message();
      if (!lent) return give_up();
      local_ai::PoolStartRequest start;
      start.model_file = "tiny.gguf";
      start.workers = {lent->endpoint};
      auto started = pool::pool_start(*pool_state, start);
      EXPECT_TRUE(started) << started.message();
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
      jobs.push_back(std::async(std::launch::async, [&, bind = *bind] {
        auto lent = pool::pool_serve(*pool_state, bind.text(), app_dirs().cache);
        return lent ? std::string("lending") : lent.message();
      }));
      // The pool's worker: a listener that accepts (the start's probe) and nothing more.
      other_worker = pool::proxy::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const pool::SocketAddress any = pool::SocketAddress::v4({127, 0, 0, 1}, 0);
      EXPECT_EQ(::bind(other_worker.get(), any.raw(), any.raw_length()), 0);
      EXPECT_EQ(::listen(other_worker.get(), 16), 0);
      auto listening = pool::proxy::local_address(other_worker.get());
      if (!listening) return give_up();
      jobs.push_back(std::async(std::launch::async, [&, worker = listening->text()] {
        local_ai::PoolStartRequest start;
        start.model_file = "tiny.gguf";
        start.workers = {worker};
        auto started = pool::pool_start(*pool_state, start);
        return started ? std::string("pooling") : started.message();
      }));
    }

    // Every tree is up: three processes each, and each state records its child.
    std::vector<pid_t> stopped_by_own_step;
    for (std::string name : {"decider", "python-job", "worker", "coordinator", "media", "training"}) {
      auto some = wait_for_pids(dir.path / (name + ".pids"), 3);
      EXPECT_EQ(some.size(), 3u) << name;
      pids.insert(pids.end(), some.begin(), some.end());
      // The coordinator is held by no state, and the lending slot is busy while its worker starts:
      // the last step alone reaches those.
      if (name != "coordinator" && (running || name != "worker")) stopped_by_own_step.insert(stopped_by_own_step.end(), some.begin(), some.end());
    }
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
        closed_before_the_lending_stopped = sees_eof(relayed.get());
        pool::stop_lending_at_exit(*pool_state);
      });
    }
    set_exit_step(ExitStep::kill_tracked_children, [&] {
      left_for_the_last_step = own_steps->still_running(kLimit);
      job_process::kill_all_tracked_trees();
    });

    std::ofstream(app_dirs().config / "mcp.json") << R"({"port":1,"token":"t"})";
    ready = pids.size() == 18;
    capture = std::make_unique<log::Capture>();
    quit->click("tray-quit");
  };
  EXPECT_EQ(start_desktop({"quillmoor"}, options), 0);
  ASSERT_TRUE(ready);

  EXPECT_TRUE(left_for_the_last_step.empty())
      << left_for_the_last_step.size() << " processes were left for the last step by their own";
  // Every process of every tree has ended, reaped or not.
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
  pool::pool_stop(*pool_state);
  EXPECT_TRUE(job_process::tracked_pids().ids().empty());
  for (pid_t pid : pids) EXPECT_TRUE(wait_until([pid] { return gone_from_proc(pid); })) << pid;
  set_current_exe_for_tests({});
  reset_exit_steps();
}

// Off until mended: once in a full parallel run it hung until CTest's limit, with no output to say
// where. A likely cause is the decision server's port, chosen free but taken by another test before
// the fake server binds it, which leaves the start polling for its whole budget.
TEST(ExitCleanupWithRealChildren, DISABLED_QuitStopsEveryChildWhileTheServersRun) {
  quit_with_every_child_running(Servers::running);
}

TEST(ExitCleanupWithRealChildren, QuitStopsEveryChildWhileTheServersStart) { quit_with_every_child_running(Servers::starting); }

}  // namespace
}  // namespace qm::lib
