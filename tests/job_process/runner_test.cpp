/*
 * Drives run_job_process with real shell scripts and checks what comes back: the decoded output
 * text, the exit code, the kept end of stderr and the state of the process registry afterwards.
 * Many tests pair two helpers: script_command writes a script into a temporary folder, and run
 * executes it and gathers the text. Tests that look at the pid while the helper runs, cancel it
 * midway or feed its text to the progress reader call run_job_process themselves. The cancel tests
 * start a whole tree of processes and reap the orphans, which works because the signal and
 * subreaper setup has run before any test.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "job_process/media_event.h"
#include "job_process/progress.h"
#include "job_process/registry.h"
#include "job_process/runner.h"
#include "job_process/spawn.h"
#include "tests/job_process/helpers.h"

namespace qm::job_process {
namespace {

using namespace testing;  // NOLINT

// As in the application: a closed pipe never kills us. And orphaned grandchildren of the helpers
// come to this process, so the tests can reap them and leave nothing behind.
const bool kProcessSetUp = [] {
  ::signal(SIGPIPE, SIG_IGN);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The value itself is not used; it gives the constant an initializer, so both calls run during
  // static initialization.
  return true;
}();

// Starts out as a failure, so a result that was never assigned cannot pass for a finished job.
struct RunResult {
  Result<JobOutcome> result = fail("not run");
  std::string out;
  // Counts callback calls, because an empty `out` alone does not show that the callback stayed
  // silent.
  size_t calls = 0;
};

// The pid and the cancel flag live only for this call, and the flag keeps the value it starts
// with. A test that must change or read them during the run cannot use this helper.
RunResult run(const JobCommand& command, bool cancelled = false) {
  std::atomic<uint32_t> pid{0};
  std::atomic<bool> cancel{cancelled};
  RunResult r;
  r.result = run_job_process(command, pid, cancel, [&](std::string_view text) {
    // A read that yields no complete character, such as the first half of a split one, must not
    // reach the callback as empty text.
    EXPECT_FALSE(text.empty());
    r.out += text;
    ++r.calls;
  });
  // Checked after failed starts as well as normal ends: once the call returns, no stale pid may be
  // left that a later cancel could signal.
  EXPECT_EQ(pid.load(), 0u);
  return r;
}

// The script always goes to helper.sh, so a second call with the same folder replaces the first
// script. The working folder is a child of `dir`, which makes `dir` itself the helper's TMPDIR.
JobCommand script_command(const TempDir& dir, const std::string& body, std::vector<std::string> args = {}) {
  JobCommand command;
  command.program = write_script(dir.path / "helper.sh", "#!/bin/sh\n" + body);
  command.args = std::move(args);
  command.working_folder = dir.path / "work";
  fs::create_directories(command.working_folder);
  return command;
}

// The registry is shared by the whole process, so an entry left by one run would show up here in a
// later check too.
bool nothing_tracked() { return tracked_pids().ids().empty(); }

TEST(RunJobProcess, ExitCodesAndStreams) {
  TempDir dir;
  struct Case {
    std::string body;
    std::string out;
    uint32_t exit_code;
    std::string err;
  };
  // A helper ended by a signal reports 128 plus the signal number, so SIGKILL gives 128 + 9 = 137.
  // The byte \377 can never occur in UTF-8 and becomes one U+FFFD (EF BF BD), and so does the
  // unfinished pair \342\202 at the end of the stream.
  const Case cases[] = {
      {"printf 'one\\ntwo'\n", "one\ntwo", 0, ""},  // exits at once, likely before the first read
      {"echo to-out; echo to-err >&2; exit 1\n", "to-out\n", 1, "to-err\n"},
      {"echo only-err >&2\n", "", 0, "only-err\n"},
      {"kill -KILL $$\n", "", 128 + SIGKILL, ""},
      {"printf 'a\\377b\\n'\n", "a\xEF\xBF\xBD" "b\n", 0, ""},
      // A character whose bytes arrive in two reads stays one character.
      {"printf '\\303'; sleep 0.2; printf '\\251\\n'\n", "\xC3\xA9\n", 0, ""},
      // A character cut off by the end of the stream.
      {"printf 'x\\342\\202'\n", "x\xEF\xBF\xBD", 0, ""},
  };
  // Each round rewrites the same helper.sh, which works because the previous helper has already
  // ended when run returns.
  for (const auto& c : cases) {
    RunResult r = run(script_command(dir, c.body));
    ASSERT_TRUE(r.result) << c.body << r.result.message();
    EXPECT_EQ(r.out, c.out) << c.body;
    EXPECT_EQ(r.result->exit_code, c.exit_code) << c.body;
    EXPECT_EQ(r.result->stderr_tail, c.err) << c.body;
    // For the stderr-only and the killed helper the callback must not run at all.
    if (c.out.empty()) {
      EXPECT_EQ(r.calls, 0u);
    }
  }
  EXPECT_TRUE(nothing_tracked());
}

TEST(RunJobProcess, ArgumentsAreAVectorNeverAShell) {
  TempDir dir;
  // The program's own path holds spaces, quotes and shell syntax.
  JobCommand command;
  // If a shell ever parsed this path, the embedded command would create a file named pwned. The
  // script prints each argument between angle brackets, so that empty arguments and line breaks
  // inside an argument stay visible.
  command.program = write_script(dir.path / "it's a \"helper\" $(touch pwned) ;.sh",
                                 "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n");
  // The touch commands use relative names, so running the helper in this folder puts any file they
  // create exactly where the checks below look.
  command.working_folder = dir.path;
  command.args = {"", "two words", "it's", "\"q\"", "$HOME", "*", "a\nb", "; touch pwned2", "`touch pwned3`"};
  RunResult r = run(command);
  ASSERT_TRUE(r.result) << r.result.message();
  std::string expected;
  for (const auto& a : command.args) expected += "<" + a + ">\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_FALSE(fs::exists(dir.path / "pwned"));
  EXPECT_FALSE(fs::exists(dir.path / "pwned2"));
  EXPECT_FALSE(fs::exists(dir.path / "pwned3"));
}

TEST(RunJobProcess, WorkingFolderTempDirAndEnvironment) {
  TempDir dir;
  JobCommand command = script_command(dir, "pwd; echo \"$TMPDIR\"; echo \"$QM_A\"; echo \"$QM_B\"\n");
  // QM_A appears twice and the later pair must win, so the script prints "second".
  command.env_pairs = {{"QM_A", "first"}, {"QM_B", "x y"}, {"QM_A", "second"}};
  RunResult r = run(command);
  ASSERT_TRUE(r.result);
  // The lines are pwd, TMPDIR, QM_A and QM_B in the order of the script; TMPDIR is the parent of
  // the working folder although no pair sets it.
  EXPECT_EQ(r.out, (dir.path / "work").string() + "\n" + dir.path.string() + "\nsecond\nx y\n");

  // A pair may override TMPDIR itself.
  command.env_pairs = {{"TMPDIR", "/elsewhere"}};
  r = run(command);
  // The line breaks on both sides make sure that the whole TMPDIR line matches, not just a part of
  // a longer path.
  EXPECT_NE(r.out.find("\n/elsewhere\n"), std::string::npos) << r.out;
}

TEST(RunJobProcess, TempDirIsTheParentOfTheWorkingFolder) {
  // The path is normalized before its parent is taken: a trailing slash does not count as a last
  // component, and /a/./b/../work becomes /a/work, whose parent is /a. The root is its own parent,
  // and a relative path is resolved against the current folder.
  EXPECT_EQ(temp_dir_for("/a/b/work"), "/a/b");
  EXPECT_EQ(temp_dir_for("/a/b/work/"), "/a/b");
  EXPECT_EQ(temp_dir_for("/a/./b/../work"), "/a");
  EXPECT_EQ(temp_dir_for("/work"), "/");
  EXPECT_EQ(temp_dir_for("/"), "/");
  EXPECT_EQ(temp_dir_for("rel/work"), fs::current_path() / "rel");
}

TEST(RunJobProcess, InputFileBecomesStandardInput) {
  TempDir dir;
  JobCommand command = script_command(dir, "cat\n");
  // With 100006 bytes the text is larger than the usual 64 KiB Linux pipe, so cat can finish only
  // if its output is read while it runs. The é near the end checks that the joined pieces still
  // decode correctly.
  std::string bytes(100000, 'x');
  bytes += "\xC3\xA9 end";
  std::ofstream(dir.path / "in.bin", std::ios::binary) << bytes;
  command.input_file = dir.path / "in.bin";
  RunResult r = run(command);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.out, bytes);

  // Without an input file standard input is empty.
  r = run(script_command(dir, "cat; echo end\n"));
  // cat returns only when it meets the end of its input, so reaching "end" shows that the helper
  // does not wait on the input of the test process.
  EXPECT_EQ(r.out, "end\n");
}

TEST(RunJobProcess, FailuresBeforeTheStartTrackNothing) {
  TempDir dir;
  JobCommand command = script_command(dir, "exit 0\n");
  // Opening the input has its own message prefix, which tells this failure apart from those of
  // starting the program.
  command.input_file = dir.path / "missing";
  RunResult r = run(command);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.message(), "open input: No such file or directory");

  // With the missing input removed, the next failure can only come from the program.
  command.input_file.reset();
  command.program = dir.path / "no-such-helper";
  r = run(command);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.message(), "could not start the generator: No such file or directory");

  command.program = dir.path / "not-executable";
  // A plain ofstream creates the file without execute permission, so the start fails with EACCES
  // instead of ENOENT.
  std::ofstream(command.program) << "#!/bin/sh\n";
  r = run(command);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.message(), "could not start the generator: Permission denied");

  // The program can run again here, so the error comes from the working folder. It reads the same
  // as for a missing program, since both are ENOENT.
  command.program = script_command(dir, "exit 0\n").program;
  command.working_folder = dir.path / "no-such-folder";
  r = run(command);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.message(), "could not start the generator: No such file or directory");
  EXPECT_TRUE(nothing_tracked());
}

TEST(RunJobProcess, ABareProgramNameIsLookedUpInPath) {
  TempDir dir;
  write_script(dir.path / "bin" / "qm-test-helper", "#!/bin/sh\necho found\n");
  JobCommand command;
  command.program = "qm-test-helper";
  command.working_folder = dir.path;
  // The bin folder is named only in the command's own PATH, so the lookup must use the helper's
  // environment and not that of the test process. /usr/bin and /bin stay in the list for programs
  // that scripts need.
  command.env_pairs = {{"PATH", (dir.path / "bin").string() + ":/usr/bin:/bin"}};
  RunResult r = run(command);
  ASSERT_TRUE(r.result) << r.result.message();
  EXPECT_EQ(r.out, "found\n");
}

TEST(RunJobProcess, StderrFloodKeepsTheLastMebibyteFromACharacterBoundary) {
  TempDir dir;
  // 5 MiB of two-byte characters, then "END": the 1 MiB cut lands inside a character.
  JobCommand command = script_command(
      dir, "exec perl -e 'binmode STDERR; print STDERR \"\\xc3\\xa9\" x (5*1024*512); print STDERR \"END\"; print \"out\\n\"'\n");
  // The flood is far larger than a pipe holds, so perl gets to print "out" only if stderr is
  // drained while stdout is still open.
  RunResult r = run(command);
  ASSERT_TRUE(r.result) << r.result.message();
  EXPECT_EQ(r.out, "out\n");
  const std::string& tail = r.result->stderr_tail;
  // Of the last 1048576 bytes, 3 are "END" and 1048573 belong to two-byte characters. That number
  // is odd, so the cut falls on a second byte, and moving forward to the next character leaves
  // 1048575.
  ASSERT_LE(tail.size(), 1024u * 1024u);
  EXPECT_GE(tail.size(), 1024u * 1024u - 1);
  EXPECT_TRUE(tail.ends_with("\xC3\xA9" "END"));
  EXPECT_EQ(static_cast<unsigned char>(tail[0]), 0xC3);
  std::string expected;
  // For a tail of 1048575 bytes this builds (1048575 - 3) / 2 = 524286 characters.
  for (size_t i = 0; i < (tail.size() - 3) / 2; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(tail, expected + "END");
}

TEST(RunJobProcess, StdoutClosedEarlyWhileTheHelperKeepsRunning) {
  TempDir dir;
  // `exec 1>&-` closes the shell's stdout about 0.3 seconds before it exits. The end of stdout
  // must therefore not be taken for the end of the helper, or the later stderr line and exit code
  // 3 would be lost.
  RunResult r = run(script_command(dir, "echo before; exec 1>&-; sleep 0.3; echo still-running >&2; exit 3\n"));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.out, "before\n");
  EXPECT_EQ(r.result->exit_code, 3u);
  EXPECT_EQ(r.result->stderr_tail, "still-running\n");
}

TEST(RunJobProcess, ProgressInEveryFormReachesTheChannel) {
  TempDir dir;
  JobCommand command = script_command(dir,
                                      "printf '[1/3]   load   model  \\n'\n"
                                      "printf 'step 1/20\\nStep 2/20, loss 0.1\\n'\n"
                                      "printf '|=   | 3/20 - 1.50s/it\\033[K\\r|==  | 4/20 - 2.5it/s\\033[K\\r'\n"
                                      "printf '|=== | 5/20 - ??\\033[K\\n'\n"
                                      "printf 'get_learned_condition completed\\nget_learned_condition completed\\n'\n"
                                      "printf 'decoding 1 latent\\nsave result\\n'\n"
                                      "printf '[2/3] r\\303'; sleep 0.2; printf '\\251sum\\303\\n'\n"
                                      "printf 'E: load failed\\nstep 3/3'\n");
  // The state lives outside the callback because one line may arrive in several pieces, and its
  // unfinished part is carried over from call to call.
  ProgressParseState state;
  std::vector<std::string> sent;
  std::atomic<uint32_t> pid{0};
  std::atomic<bool> cancel{false};
  auto result = run_job_process(command, pid, cancel, [&](std::string_view text) {
    job_output_reader(state, [&](const std::string& json) { sent.push_back(json); }, text);
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"type":"phase","index":1,"total":3,"name":"load model"})",
                      R"({"type":"step","step":1,"steps":20})",
                      R"({"type":"step","step":2,"steps":20})",
                      R"({"type":"step","step":3,"steps":20})",
                      R"({"type":"step","step":4,"steps":20})",
                      R"({"type":"stage","stage":"sample"})",
                      R"({"type":"stage","stage":"decode"})",
                      R"({"type":"stage","stage":"save"})",
                      "{\"type\":\"phase\",\"index\":2,\"total\":3,\"name\":\"r\xC3\xA9sum\xEF\xBF\xBD\"}",
                  }));
  // An error line is kept in the state and sends no event.
  EXPECT_EQ(std::vector<std::string>(state.error_lines.begin(), state.error_lines.end()),
            std::vector<std::string>{"E: load failed"});
  // The last line has no line end, so it stays pending and no event for step 3 is sent.
  EXPECT_EQ(state.pending, "step 3/3");
}

// A helper that writes a 100 MB line without an end: only the line's head is ever held, and the
// lines after it are read as usual.
TEST(RunJobProcess, AnEndlessLineIsNotBuffered) {
  TempDir dir;
  JobCommand command = script_command(dir,
                                      "printf 'step 1/3 '\n"
                                      "head -c 100000000 /dev/zero | tr '\\0' x\n"
                                      "printf '\\nstep 2/3\\nstep 3/3'\n");
  ProgressParseState state;
  std::vector<std::string> sent;
  // The capacity is tracked, not the size, because it is the memory really held, even after the
  // string was shortened.
  size_t largest = 0, bytes = 0;
  std::atomic<uint32_t> pid{0};
  std::atomic<bool> cancel{false};
  auto result = run_job_process(command, pid, cancel, [&](std::string_view text) {
    bytes += text.size();
    job_output_reader(state, [&](const std::string& json) { sent.push_back(json); }, text);
    largest = std::max(largest, state.pending.capacity());
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 0u);
  // The 27 bytes besides the x's are "step 1/3 " with 9, the middle text with its two line breaks
  // with 10, and "step 3/3" with 8.
  EXPECT_EQ(bytes, 100'000'000u + 27u);
  // The factor 2 leaves room for a string that doubles its capacity as it grows.
  EXPECT_LE(largest, 2 * kMaxProgressLine);
  // Step 1 is read from the kept head of the endless line, and step 2 shows that reading picks up
  // again after the line break.
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"type":"step","step":1,"steps":3})",
                                            R"({"type":"step","step":2,"steps":3})"}));
  EXPECT_EQ(state.pending, "step 3/3");
}

TEST(RunJobProcess, HelpersInheritNoDescriptorAndDefaultSignals) {
  TempDir dir;
  // A descriptor of ours that is not close-on-exec.
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  // F_DUPFD returns the lowest free descriptor from 57 up and leaves close-on-exec off on the
  // copy. A number that high is unlikely to be one the shell opens for itself.
  int leaky = ::fcntl(null_fd, F_DUPFD, 57);
  ::close(null_fd);
  ASSERT_GE(leaky, 57);
  JobCommand command = script_command(dir,
                                      "if [ -e /proc/$$/fd/" + std::to_string(leaky) +
                                          " ]; then echo leaked; else echo clean; fi\n"
                                          "kill -PIPE $$\necho survived\n");
  RunResult r = run(command);
  ::close(leaky);
  ASSERT_TRUE(r.result);
  // The shell is killed by its own SIGPIPE before it can print "survived".
  EXPECT_EQ(r.out, "clean\n");
  // SIGPIPE, ignored here, is back to its default in the helper.
  EXPECT_EQ(r.result->exit_code, 128u + SIGPIPE);
}

TEST(RunJobProcess, CallbackFailureStopsTheHelper) {
  TempDir dir;
  // exec replaces the shell, so the published pid is that of sleep itself. Unless the helper is
  // stopped, the call would last 1000 seconds.
  JobCommand command = script_command(dir, "echo go; exec sleep 1000\n");
  std::atomic<uint32_t> pid{0};
  std::atomic<bool> cancel{false};
  uint32_t seen = 0;
  // The exception has to leave run_job_process with its type intact, after the helper has been
  // stopped.
  EXPECT_THROW((void)run_job_process(command, pid, cancel,
                                     [&](std::string_view) {
                                       seen = pid.load();
                                       throw std::runtime_error("page gone");
                                     }),
               std::runtime_error);
  // A nonzero value shows that the pid was already published when the first text arrived.
  EXPECT_NE(seen, 0u);
  EXPECT_EQ(pid.load(), 0u);
  EXPECT_TRUE(nothing_tracked());
  // By the time the exception reaches the caller, the helper must be gone, not merely signalled.
  EXPECT_TRUE(gone_from_proc(static_cast<pid_t>(seen)));
}

// The tree helper: ignores SIGTERM, and starts a child, a grandchild, a process in a session of its
// own and an orphan that stays in the group. It records every process id, then says "ready".
const char* kTreeHelper =
    "trap '' TERM\n"
    "pids=\"$1\"\n"
    "sleep 1000 & echo $! >> \"$pids\"\n"
    "( trap '' TERM; sleep 1000 & echo $! >> \"$pids\"; wait ) & echo $! >> \"$pids\"\n"
    "setsid sleep 1000 & echo $! >> \"$pids\"\n"
    "( sleep 1000 & echo $! >> \"$pids\" )\n"
    "echo $$ >> \"$pids\"\n"
    "while [ $(wc -l < \"$pids\") -lt 6 ]; do sleep 0.01; done\n"
    "echo ready\n"
    "wait\n";
// Counts the plain sleep, the subshell and its sleep, the setsid process, the orphan and the shell
// itself. It must match the 6 in the script's waiting loop, which holds back "ready" until all ids
// are written.
constexpr size_t kTreeSize = 6;

TEST(RunJobProcess, CancelStopsTheWholeTree) {
  TempDir dir;
  JobCommand command = script_command(dir, kTreeHelper, {(dir.path / "pids").string()});
  std::atomic<uint32_t> pid{0};
  std::atomic<bool> cancel{false};
  std::promise<void> ready;
  std::string out;
  // run_job_process blocks until the helper ends, so it runs on a second thread while this one
  // plays the part of the cancelling caller.
  std::thread runner([&] {
    auto result = run_job_process(command, pid, cancel, [&](std::string_view text) {
      out += text;
      // The text only grows and no piece is empty, so this is true at most once. That matters
      // because a second set_value would throw.
      if (out == "ready\n") ready.set_value();
    });
    ASSERT_TRUE(result);
    // The helper ignores SIGTERM, so it can only have ended by the SIGKILL that follows.
    EXPECT_EQ(result->exit_code, 128u + SIGKILL);
  });
  ASSERT_EQ(ready.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto pids = wait_for_pids(dir.path / "pids", kTreeSize);
  ASSERT_EQ(pids.size(), kTreeSize);
  Watch watch(pids);
  ASSERT_TRUE(watch.all_alive_now());
  // The pid is read while the helper runs; after the run it is 0 again and could not be used to
  // find the tree.
  ASSERT_TRUE(tracked_pids().contains(pid.load()));

  // What a cancel command does.
  cancel.store(true);
  // The flag is set before the kill, so the runner can already see the cancel when the helper
  // dies.
  kill_tracked_tree(pid.load());
  // Nothing may be running once the kill returns. This includes the setsid process, which has left
  // the helper's group and which a signal to that group alone would miss.
  EXPECT_TRUE(watch.still_running().empty());
  // Matters only when the check above has failed: it keeps the sleeps from outliving the test.
  watch.kill_survivors();
  runner.join();

  for (pid_t p : pids) EXPECT_TRUE(gone_from_proc(p)) << p;
  // Orphans of the tree were handed to this process as their subreaper, and without a wait they
  // would remain as zombies.
  reap_our_zombies(pids);
  EXPECT_TRUE(nothing_tracked());
}

TEST(RunJobProcess, CancelBeforeTheStartKillsAtOnce) {
  TempDir dir;
  JobCommand command = script_command(dir, kTreeHelper, {(dir.path / "pids").string()});
  RunResult r = run(command, /*cancelled=*/true);
  ASSERT_TRUE(r.result);
  // A cancel that is already set does not turn into an error: the result is valid and carries the
  // exit code of a killed helper.
  EXPECT_EQ(r.result->exit_code, 128u + SIGKILL);
  // The helper may die before it has written all of its ids, or any, so the list is taken as it is
  // and no count is expected.
  auto pids = read_pids(dir.path / "pids");
  for (pid_t p : pids) EXPECT_TRUE(gone_from_proc(p)) << p;
  reap_our_zombies(pids);
  EXPECT_TRUE(nothing_tracked());
}

}  // namespace
}  // namespace qm::job_process
