// The decision server against a fake "tavik.serve": a small Python HTTP server the test writes, run
// by /usr/bin/python3 behind a wrapper script that stands in for the user's interpreter.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "job_process/helpers.h"
#include "records/records.h"
#include "tavik_python/server.h"
#include "tavik_python/support.h"
#include "tests/support/temp_dir.h"

namespace qm::tavik_python {
namespace {

namespace fs = std::filesystem;

// The first argument picks the behaviour and the second names the file of starts; the rest is what
// the code under test passed. Each launch appends its JSON line before the mode takes effect, so
// failed starts are counted too. Only the key's length is recorded, while requests are checked
// against the key itself. A "die" mode carries its line count: "die20" prints 20 numbered lines
// after the greeting and exits with 2.
constexpr const char* kFakeServer = R"PY(
import http.server, json, os, socket, sys, time
mode, starts = sys.argv[1], sys.argv[2]
args = sys.argv[3:]
port = int(args[args.index("--port") + 1])
run = args[args.index("--run") + 1]
key = os.environ.get("TAVIK_API_KEY", "")
with open(starts, "a") as f:
    f.write(json.dumps({"args": args, "cwd": os.getcwd(), "pid": os.getpid(), "keylen": len(key)}) + "\n")
print("fake server starting", flush=True)
if mode.startswith("die"):
    for i in range(int(mode[3:])):
        print("line %d" % (i + 1), flush=True)
    sys.exit(2)
if mode == "taken":
    # Another program has the port (here a process that leaves this one's tree and process group):
    # it takes the readiness question and never answers. Once the question waits there, this
    # server, unable to bind, ends.
    listener = socket.socket()
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    asked_r, asked_w = os.pipe()
    if os.fork() == 0:
        if os.fork() == 0:
            os.setsid()
            with open(os.path.join(os.path.dirname(starts), "holder.pid"), "w") as f:
                f.write(str(os.getpid()))
            question, _ = listener.accept()
            os.write(asked_w, b"x")
            time.sleep(120)
        os._exit(0)
    os.wait()
    listener.close()
    os.read(asked_r, 1)
    print("OSError: [Errno 98] Address already in use", flush=True)
    sys.exit(2)

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def reply(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def authorised(self):
        if self.headers.get("Authorization") != "Bearer " + key:
            self.reply(401, json.dumps({"detail": "bad key"}))
            return False
        return True
    def do_GET(self):
        if mode == "silent":
            time.sleep(3600)
        if self.path == "/v1/models" and self.authorised():
            self.reply(200, json.dumps({"data": [run]}))
    def do_POST(self):
        if not self.authorised():
            return
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if self.headers.get("Content-Type") != "application/json":
            self.reply(400, json.dumps({"detail": "type"}))
        elif mode == "hang":
            time.sleep(3600)
        elif mode == "refuse":
            self.reply(422, json.dumps({"detail": "bad record"}))
        elif mode == "garbage":
            self.reply(500, "Internal Server Error, not JSON")
        elif mode == "noanswers":
            self.reply(200, json.dumps({"got": body}))
        else:
            self.reply(200, json.dumps({"answers": {"got": body, "run": run, "pid": os.getpid()}}))

http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
)PY";

const std::string kRun4 = "corvenhale/tavik-4b";
const std::string kRun9 = "corvenhale/tavik-9b";

// Each test gets its own folder, context and state, and the state lives across the calls within a
// test, which is what lets a second call find the first one's server. TearDown stops a server left
// running before the members, and with them the folder holding its script and log, are destroyed.
class TavikServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir / "fake_serve.py") << kFakeServer;
    context.log_file = dir / "logs" / "tavik-python.log";
    // Accepts just the wrappers made by interpreter(), by their common path prefix, so the real
    // /usr/bin/python3 counts as unknown.
    context.known_interpreter = [this](const std::string& path) {
      return path.rfind((dir / "python-").string(), 0) == 0;
    };
    context.poll_interval = std::chrono::milliseconds(50);
  }
  void TearDown() override { tavik_python_stop(state); }

  // A stand-in interpreter that runs the fake server in the given mode.
  std::string interpreter(const std::string& mode) {
    fs::path path = dir / ("python-" + mode);
    // The mode and starts path go ahead of "$@", which puts the caller's own arguments from
    // sys.argv[3] on. exec keeps the process id, so the child started by the code under test is
    // the Python server itself and not a shell around it. Each mode has its own path and therefore
    // counts as a different interpreter.
    std::ofstream(path) << "#!/bin/sh\nexec /usr/bin/python3 " << (dir / "fake_serve.py") << " " << mode << " "
                        << (dir / "starts.jsonl") << " \"$@\"\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  // One entry per launch, oldest first. Without a file the list is empty, which is how a test sees
  // that nothing was started.
  std::vector<rec::Value> starts() {
    std::vector<rec::Value> out;
    std::ifstream in(dir / "starts.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(*rec::parse(line));
    return out;
  }

  std::string log_text() {
    std::ifstream in(context.log_file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test::TempDir dir{"qm-tavik"};
  TavikContext context;
  TavikPythonState state;
};

TEST_F(TavikServerTest, StartsAnswersAndReusesTheServer) {
  rec::Value request = *rec::parse(R"({"record":{"text":"hé"},"questions":[1,2]})");
  auto first = tavik_python_decide(state, context, interpreter("echo"), kRun4, request);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ((*first)["got"], request);
  EXPECT_EQ((*first)["run"], kRun4);

  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  std::vector<std::string> args = s[0]["args"];
  // The fake looks up --run and --port by name; the checks below also pin the positions. Because
  // the wrapper puts the script first, "-E" reaches the fake as a plain argument and is merely
  // recorded.
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args[0], "-E");
  EXPECT_EQ(args[2], "tavik.serve");
  EXPECT_EQ(args[4], kRun4);
  EXPECT_EQ(args[6], "127.0.0.1");
  EXPECT_EQ(args[8], std::to_string(state.server->port));
  EXPECT_EQ(s[0]["keylen"], 64);
  EXPECT_EQ(fs::path(std::string(s[0]["cwd"])), state.server->work_folder);
  EXPECT_EQ(state.server->work_folder.filename().string().rfind("quillmoor-tavik-", 0), 0u);
  // The process id is held in two places, and both must name the same process: stopping at exit
  // can depend on the recorded one while the server object is in use.
  EXPECT_EQ(state.recorded->pid, state.server->child.pid());
  EXPECT_NE(log_text().find("fake server starting"), std::string::npos);

  // The same interpreter and run: no new start, the log is not rewritten.
  std::ofstream(context.log_file, std::ios::app) << "marker\n";
  auto second = tavik_python_decide(state, context, interpreter("echo"), kRun4, request);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_NE(log_text().find("marker"), std::string::npos);
}

TEST_F(TavikServerTest, AnotherRunReplacesTheServer) {
  ASSERT_TRUE(tavik_python_decide(state, context, interpreter("echo"), kRun4, 1).ok());
  // Copied before the next call, which puts a different server into the state.
  fs::path old_folder = state.server->work_folder;
  auto other = tavik_python_decide(state, context, interpreter("echo"), kRun9, 1);
  ASSERT_TRUE(other.ok()) << other.error().message;
  EXPECT_EQ((*other)["run"], kRun9);
  EXPECT_FALSE(fs::exists(old_folder));
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(TavikServerTest, ADeadServerIsStartedAgain) {
  ASSERT_TRUE(tavik_python_decide(state, context, interpreter("echo"), kRun4, 1).ok());
  fs::path old_folder = state.server->work_folder;
  ::kill(static_cast<pid_t>(state.server->child.pid()), SIGKILL);
  // The kill lands asynchronously; wait until the liveness check sees it (which clears the id).
  while (child_still_running(*state.server)) std::this_thread::yield();
  EXPECT_FALSE(state.recorded->pid.has_value());
  auto again = tavik_python_decide(state, context, interpreter("echo"), kRun4, 1);
  ASSERT_TRUE(again.ok()) << again.error().message;
  // Two launches for the same interpreter and run show that the dead server was not reused, and
  // its folder has to go as well.
  EXPECT_EQ(starts().size(), 2u);
  EXPECT_FALSE(fs::exists(old_folder));
}

TEST_F(TavikServerTest, ServerEndingDuringStartShowsTheLogTail) {
  struct Case {
    std::string mode;
    std::string tail;
  } cases[] = {
      {"die20", "line 9\nline 10\nline 11\nline 12\nline 13\nline 14\nline 15\nline 16\nline 17\nline 18\nline 19\nline 20"},
      {"die4", "fake server starting\nline 1\nline 2\nline 3\nline 4"},
  };
  for (const auto& c : cases) {
    auto result = tavik_python_decide(state, context, interpreter(c.mode), kRun4, 1);
    ASSERT_FALSE(result.ok()) << c.mode;
    EXPECT_EQ(result.error().message, "Tavik stopped while starting (exit status: 2):\n" + c.tail);
    EXPECT_EQ(state.server, nullptr);
    EXPECT_FALSE(state.recorded->pid.has_value());
    // No server is left in the state to ask for its folder, so the path comes from the working
    // directory that the latest launch recorded.
    EXPECT_FALSE(fs::exists(std::string(starts().back()["cwd"])));
  }
}

// The port was free when chosen, but another program bound it first and holds the readiness
// question unanswered: the server's own end ends the start, not the start budget.
TEST_F(TavikServerTest, PortTakenByAnotherProgramEndsTheStartWithTheServer) {
  // Far longer than the test should take, so running out of budget cannot pass for the expected
  // end. The holder has its own session, and the fake exits only once the holder has accepted the
  // readiness connection.
  context.start_budget = std::chrono::minutes(10);
  auto result = tavik_python_decide(state, context, interpreter("taken"), kRun4, 1);
  // The holder writes this file before it accepts the connection, and the server waits for that,
  // so the id is there once the start has failed as expected.
  auto holder_text = read_file(dir / "holder.pid");
  ASSERT_TRUE(holder_text && !holder_text->empty());
  const pid_t holder = std::stoi(*holder_text);
  // The other program holds the question for two minutes; the start must not have waited for it.
  EXPECT_FALSE(job_process::testing::gone_from_proc(holder)) << "the start waited for the port's holder";
  ::kill(holder, SIGKILL);
  // Comes after the kill on purpose: a failing ASSERT leaves the test at once and would let the
  // holder sleep on with the port.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "Tavik stopped while starting (exit status: 2):\nfake server starting\nOSError: [Errno 98] Address already in use");
  EXPECT_EQ(state.server, nullptr);
  EXPECT_FALSE(state.recorded->pid.has_value());
}

TEST_F(TavikServerTest, ServerNeverReadyRunsOutOfTime) {
  // The "silent" server sleeps on the readiness question, so the budget runs out whether or not
  // Python has bound the port by then.
  context.start_budget = std::chrono::milliseconds(300);
  auto result = tavik_python_decide(state, context, interpreter("silent"), kRun4, 1);
  ASSERT_FALSE(result.ok());
  // The log tail depends on how far the server got, so only the head of the text is fixed.
  EXPECT_EQ(result.error().message.rfind("Tavik did not start in time:\n", 0), 0u) << result.error().message;
  EXPECT_EQ(state.server, nullptr);
  EXPECT_FALSE(state.recorded->pid.has_value());
  // The failed start leaves no path to check, so the temporary folder is searched for names
  // carrying this process's id. The closing dash keeps id 12 from matching a folder of process
  // 123.
  std::string ours = "quillmoor-tavik-" + std::to_string(::getpid()) + "-";
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_NE(entry.path().filename().string().rfind(ours, 0), 0u) << entry.path();
}

TEST_F(TavikServerTest, RepliesAreTurnedIntoResultsOrErrors) {
  // Ends the "hang" case, where the fake would otherwise sleep for an hour over the request.
  context.request_limit = std::chrono::milliseconds(500);
  struct Case {
    std::string mode;
    bool ok;
    std::string expected;  // the whole result as JSON, or the whole error, or the start of the error
    // When false, the message must begin with expected and go on after it, so a bare prefix
    // without any detail fails.
    bool exact;
  } cases[] = {
      {"noanswers", true, R"({"got":{"a":1}})", true},
      {"refuse", false, R"(Tavik refused the request (422 Unprocessable Entity): "bad record")", true},
      {"garbage", false, "Tavik's answer: ", false},
      {"hang", false, "Tavik did not answer: ", false},
  };
  for (const auto& c : cases) {
    // Each mode is another interpreter path, so every round replaces the server of the one before.
    // A successful reply without "answers", as in "noanswers", comes back whole.
    auto result = tavik_python_decide(state, context, interpreter(c.mode), kRun4, *rec::parse(R"({"a":1})"));
    ASSERT_EQ(result.ok(), c.ok) << c.mode;
    if (c.ok) {
      EXPECT_EQ(rec::dump(*result), c.expected);
    } else {
      if (c.exact) {
        EXPECT_EQ(result.error().message, c.expected);
      } else {
        EXPECT_EQ(result.error().message.rfind(c.expected, 0), 0u) << result.error().message;
        EXPECT_GT(result.error().message.size(), c.expected.size()) << c.mode;
      }
      // A failed request is not a failed server: the error is returned and the process stays for
      // the next call.
      EXPECT_NE(state.server, nullptr) << "the server keeps running";
    }
  }
}

TEST_F(TavikServerTest, RefusesUnknownInterpreterAndModelBeforeStarting) {
  // Created up front so that the second refusal can only be about the model.
  auto python = interpreter("echo");
  auto stranger = tavik_python_decide(state, context, "/usr/bin/python3", kRun4, 1);
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error().message, "that Python is not one the app found or you added");
  // The plain name is accepted in the other tests; with "@" and 39 letters added it must be
  // refused.
  std::string run39 = kRun4 + "@" + std::string(39, 'a');
  auto model = tavik_python_decide(state, context, python, run39, 1);
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error().message, run39 + " is not a Tavik model the app runs");
  // Neither a launch nor a log file: both refusals have to come before anything is written or
  // started.
  EXPECT_TRUE(starts().empty());
  EXPECT_FALSE(fs::exists(context.log_file));
}

TEST_F(TavikServerTest, StopAndExitStopTheServer) {
  tavik_python_stop(state);  // nothing to stop
  // The second round also shows that a state can start a server again after a stop. Folder and id
  // are copied first because stopping clears the server.
  for (bool at_exit : {false, true}) {
    ASSERT_TRUE(tavik_python_decide(state, context, interpreter("echo"), kRun4, 1).ok());
    fs::path folder = state.server->work_folder;
    pid_t pid = static_cast<pid_t>(state.server->child.pid());
    if (at_exit)
      stop_tavik_at_exit(state);
    else
      tavik_python_stop(state);
    EXPECT_EQ(state.server, nullptr);
    EXPECT_FALSE(state.recorded->pid.has_value());
    EXPECT_FALSE(fs::exists(folder));
    // Signal 0 only asks whether the process exists. A child that has ended but was not waited for
    // still counts as existing, so failure here means it was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "reaped and gone";
  }
}

TEST_F(TavikServerTest, ServerOutlivesTheThreadThatStartedIt) {
  // The starting thread is gone before the second call. On Linux a parent-death signal fires when
  // the creating thread ends, so a child tied to that thread would die here and the start count
  // would become 2.
  std::thread([&] { ASSERT_TRUE(tavik_python_decide(state, context, interpreter("echo"), kRun4, 1).ok()); }).join();
  auto again = tavik_python_decide(state, context, interpreter("echo"), kRun4, 2);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(TavikServerTest, ExitWhileARequestHoldsTheSlotKillsTheRecordedProcess) {
  ASSERT_TRUE(tavik_python_decide(state, context, interpreter("echo"), kRun4, 1).ok());
  {
    // This thread holds the lock, so the exit call runs on another one. It must return without
    // getting the lock, or join would wait forever. The server object stays in the state, and the
    // process has to end by its recorded id alone.
    std::lock_guard busy(state.slot_lock);
    std::thread([&] { stop_tavik_at_exit(state); }).join();
    ASSERT_NE(state.server, nullptr);
    while (child_still_running(*state.server)) std::this_thread::yield();
  }
  fs::path folder = state.server->work_folder;
  // The process is already dead; an ordinary stop must still clear away its folder.
  tavik_python_stop(state);
  EXPECT_FALSE(fs::exists(folder));
}

TEST(TavikHelpers, KeyAndLogTail) {
  // 64 lowercase hex digits, the length the fake server reported for the key it was given, and a
  // different value on each of the two calls.
  std::string key = random_tavik_key();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key, random_tavik_key());

  test::TempDir dir{"qm-tavik-log"};
  // The "\r" before a line end is dropped, and the final newline does not count as an extra empty
  // line: a tail of 2 is "c\nd". Asking for more lines than there are gives them all, and a
  // missing file gives an empty text.
  std::ofstream(dir / "log.txt") << "a\nb\r\nc\nd\n";
  EXPECT_EQ(read_log_tail(dir / "log.txt", 2), "c\nd");
  EXPECT_EQ(read_log_tail(dir / "log.txt", 12), "a\nb\nc\nd");
  EXPECT_EQ(read_log_tail(dir / "missing.txt", 12), "");
}

}  // namespace
}  // namespace qm::tavik_python
