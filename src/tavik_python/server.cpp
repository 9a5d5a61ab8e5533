#include "tavik_python/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/thread.h"
#include "job_process/files.h"
#include "job_process/fd.h"
#include "job_process/registry.h"
#include "local_ai/download/http_client.h"
#include "python_env/registry.h"
#include "records/records.h"
#include "tavik_python/support.h"

namespace qm::tavik_python {

namespace fs = std::filesystem;
namespace jp = job_process;

namespace {

// A child dies with the thread that started it, and a request runs on a blocking-pool thread that
// ends when it has been idle for a while; the server must outlive that request. So each server is
// started from a keeper thread of its own that waits, doing nothing, until the server is stopped.
Result<jp::ChildProcess> start_kept(const jp::SpawnOptions& options, TavikServer& server) {
  auto started = std::make_shared<std::promise<Result<jp::ChildProcess>>>();
  auto result = started->get_future();
  server.release = std::make_shared<std::promise<void>>();
  auto keeper = spawn_thread({"tavik-server"}, [options, started, released = server.release->get_future().share()] {
    auto child = jp::spawn_child(options);
    if (child) jp::track_child(*child);
    bool running = child.ok();
    started->set_value(std::move(child));
    if (running) released.wait();
  });
  if (!keeper) return fail(keeper.error().message);
  auto child = result.get();
  if (child) server.keeper = std::move(*keeper);
  else keeper->join();
  return child;
}

std::string url_of(uint16_t port, const char* path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::string bearer(const std::string& key) { return "Authorization: Bearer " + key; }

Result<jp::UniqueFd> open_log(const fs::path& path, bool truncate) {
  int flags = O_WRONLY | O_CLOEXEC | (truncate ? (O_CREAT | O_TRUNC) : O_APPEND);
  jp::UniqueFd fd(::open(path.c_str(), flags, 0644));
  if (!fd) return fail(std::string("log: ") + std::strerror(errno));
  return fd;
}

Result<std::unique_ptr<TavikServer>> start_server(TavikPythonState& state, const TavikContext& context,
                                                  const std::string& interpreter, const std::string& run) {
  QM_TRY(uint16_t port, free_loopback_port());
  std::string key = random_tavik_key();

  std::error_code ec;
  fs::create_directories(context.log_file.parent_path(), ec);
  QM_TRY(jp::UniqueFd out, open_log(context.log_file, true));
  QM_TRY(jp::UniqueFd err, open_log(context.log_file, false));

  QM_TRY(fs::path work, make_work_folder());

  jp::SpawnOptions options;
  options.program = interpreter;
  options.args = {"-E", "-m", "tavik.serve", "--run", run, "--host", "127.0.0.1", "--port", std::to_string(port)};
  options.working_folder = work;
  options.environment = jp::environment_with({{"TAVIK_API_KEY", key}});
  options.stdin_stream = jp::Stdio::null_device();
  options.stdout_stream = jp::Stdio::from_fd(out.get());
  options.stderr_stream = jp::Stdio::from_fd(err.get());
  auto server = std::make_unique<TavikServer>();
  auto child = start_kept(options, *server);
  if (!child) {
    server->stopped = true;
    fs::remove_all(work, ec);
    return fail("could not start Tavik: " + child.error().message);
  }

  // From here on, dropping the server stops it: killed, recorded id cleared, work folder removed.
  server->child = std::move(*child);
  server->port = port;
  server->key = std::move(key);
  server->interpreter = interpreter;
  server->run = run;
  server->work_folder = work;
  server->recorded = state.recorded;
  {
    std::lock_guard lock(state.recorded->mutex);
    state.recorded->pid = server->child.pid();
  }

  QM_TRY(auto client, loopback_http_client());
  auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (!child_still_running(*server)) {
      auto code = stop_tavik_server(*server);
      std::string status = code ? "exit status: " + std::to_string(*code) : "";
      return fail("Tavik stopped while starting (" + status + "):\n" + read_log_tail(context.log_file, 12));
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed > context.start_budget)
      return fail("Tavik did not start in time:\n" + read_log_tail(context.log_file, 12));
    // The readiness question is bounded by what is left of the start budget, so a server that
    // accepts connections but never answers still ends the start in time. It is also given up as
    // soon as the child ends: the port was only free when it was chosen, and another program that
    // took it before the child could bind it may accept the question and never answer, while the
    // child, unable to listen, has already exited.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(context.start_budget - elapsed);
    auto [reply, fault] = client->exchange(url_of(port, "/v1/models"), {bearer(server->key)}, std::nullopt,
                                           std::max(left, std::chrono::milliseconds(1)),
                                           [&server] { return child_still_running(*server); });
    if (reply && reply->status >= 200 && reply->status <= 299) break;
    std::this_thread::sleep_for(context.poll_interval);
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  log::info("tavik-python", "tavik-python: {} ready on port {} after {}s", run, port, took.count());
  return server;
}

Result<rec::Value> ask_server(const TavikServer& server, const TavikContext& context, const rec::Value& request) {
  QM_TRY(auto client, loopback_http_client());
  auto [reply, fault] = client->exchange(url_of(server.port, "/v1/systemone"),
                                         {bearer(server.key), "Content-Type: application/json"},
                                         rec::dump(request), context.request_limit);
  if (!reply) {
    if (fault.reply_started) return fail("Tavik's answer: " + fault.text);
    return fail("Tavik did not answer: " + fault.text);
  }
  auto parsed = rec::parse(reply->body);
  if (!parsed) return fail("Tavik's answer: " + parsed.error().message);
  rec::Value& body = *parsed;
  if (reply->status >= 200 && reply->status <= 299) {
    if (body.is_object() && body.contains("answers")) return body["answers"];
    return body;
  }
  std::string detail = body.is_object() && body.contains("detail") ? rec::dump(body["detail"]) : rec::dump(body);
  return fail("Tavik refused the request (" + std::to_string(reply->status) + " " +
              local_ai::download::reason_phrase(reply->status) + "): " + detail);
}

}  // namespace

TavikContext TavikContext::of(shell::App& app) {
  TavikContext context;
  context.known_interpreter = [&app](const std::string& path) { return python_env::is_known_interpreter(app, path); };
  context.log_file = open_tavik_log(app);
  return context;
}

std::string random_tavik_key() { return to_hex(random_bytes(32)); }

fs::path open_tavik_log(shell::App& app) {
  auto folder = app.path().app_log_dir();
  if (folder) return *folder / kTavikLogName;
  std::error_code ec;
  return fs::temp_directory_path(ec) / kTavikLogName;
}

std::string read_log_tail(const fs::path& path, size_t n) {
  // The last lines are all that is shown: however much the server wrote, its last 64 KiB are read.
  const std::string text = jp::read_log_ends(path, 32 * 1024);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  std::string out;
  size_t first = lines.size() > n ? lines.size() - n : 0;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += "\n";
    out += lines[i];
  }
  return out;
}

Result<rec::Value> tavik_python_decide(TavikPythonState& state, const TavikContext& context,
                                       const std::string& interpreter, const std::string& run,
                                       const rec::Value& request) {
  if (!context.known_interpreter || !context.known_interpreter(interpreter))
    return fail("that Python is not one the app found or you added");
  if (!is_known_decision_repo(run)) return fail(run + " is not a Tavik model the app runs");

  std::lock_guard slot(state.slot_lock);
  bool reuse = state.server && state.server->interpreter == interpreter && state.server->run == run &&
               child_still_running(*state.server);
  if (!reuse) {
    state.server.reset();  // stops the old server before the new one starts
    QM_TRY(state.server, start_server(state, context, interpreter, run));
  }
  return ask_server(*state.server, context, request);
}

Result<rec::Value> tavik_python_decide(shell::App& app, TavikPythonState& state, const std::string& interpreter,
                                       const std::string& run, const rec::Value& request) {
  return tavik_python_decide(state, TavikContext::of(app), interpreter, run, request);
}

void tavik_python_stop(TavikPythonState& state) {
  std::lock_guard slot(state.slot_lock);
  state.server.reset();
}

void stop_tavik_at_exit(TavikPythonState& state) {
  std::unique_lock slot(state.slot_lock, std::try_to_lock);
  if (slot.owns_lock()) {
    state.server.reset();
    return;
  }
  std::lock_guard lock(state.recorded->mutex);
  if (state.recorded->pid) jp::kill_tracked_tree(*state.recorded->pid);
}

}  // namespace qm::tavik_python
