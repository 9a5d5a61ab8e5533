// Mode selection, checked on the function and on the built executable.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "lib/config_thread.h"
#include "lib/entry.h"

namespace {

using qm::lib::ProcessMode;

// A flag in second place, a capital letter or a trailing space all lead to desktop mode, while
// further arguments after a matching flag change nothing.
TEST(ModeSelection, OnlyArgumentOneExactAndCaseSensitive) {
  struct Case {
    std::vector<std::string> args;
    ProcessMode mode;
  };
  const std::vector<Case> cases = {
      {{"quillmoor"}, ProcessMode::desktop},
      {{"quillmoor", "--quillmoor-rpc-coordinator"}, ProcessMode::coordinator},
      {{"quillmoor", "--quillmoor-rpc-coordinator", "anything", "else"}, ProcessMode::coordinator},
      {{"quillmoor", "--quillmoor-rpc-worker"}, ProcessMode::worker},
      {{"quillmoor", "--quillmoor-rpc-worker", "127.0.0.1:50052", "/tmp/c"}, ProcessMode::worker},
      {{"quillmoor", "--Quillmoor-rpc-worker", "127.0.0.1:50052", "/tmp/c"}, ProcessMode::desktop},
      {{"quillmoor", "/home/u/script.sp", "--quillmoor-rpc-coordinator"}, ProcessMode::desktop},
      {{"quillmoor", "--quillmoor-rpc-coordinator "}, ProcessMode::desktop},
      {{"quillmoor", "--verbose"}, ProcessMode::desktop},
  };
  for (const auto& c : cases) EXPECT_EQ(qm::lib::select_mode(c.args), c.mode) << c.args.back();
}

// `code` is the exit status, or -1 when the executable did not exit by itself, for instance after
// a signal.
struct Run {
  int code;
  std::string out;
  std::string err;
};

// Runs the built executable with stdin from /dev/null. Its standard error goes to a file of this
// process's own: the tests run side by side, each in a process of its own.
Run run_exe(const std::string& args) {
  const std::string err_file = testing::TempDir() + "qm-entry-stderr-" + std::to_string(::getpid());
  // The line is run by a shell and `args` is pasted in without quotes, so spaces separate
  // arguments and callers must pass plain words only.
  std::string cmd = std::string(QM_EXE) + " " + args + " </dev/null 2>" + err_file;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 256> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // Called after the output was read to its end, so the executable cannot block on a full pipe
  // while pclose waits for it.
  int status = ::pclose(p);
  std::string err;
  // The shell has closed the error file by now, so its content is complete.
  if (FILE* f = std::fopen(err_file.c_str(), "r")) {
    while (size_t n = std::fread(buf.data(), 1, buf.size(), f)) err.append(buf.data(), n);
    std::fclose(f);
  }
  std::remove(err_file.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, err};
}

TEST(Executable, CoordinatorWithClosedInputExitsZeroSilently) {
  // Input from /dev/null ends at once, which is the signal for the coordinator to leave.
  auto r = run_exe("--quillmoor-rpc-coordinator");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
}

TEST(Executable, WorkerWithTooFewArgumentsPrintsUsageAndExitsTwo) {
  // The worker needs both the address and the cache folder; none and one of them are tried.
  for (const char* args : {"--quillmoor-rpc-worker", "--quillmoor-rpc-worker 127.0.0.1:50052"}) {
    auto r = run_exe(args);
    EXPECT_EQ(r.code, 2) << args;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: --quillmoor-rpc-worker <ip:port> <cache-dir>\n");
  }
}

TEST(ConfigThread, ValueComesBackFromTheBigStack) {
  // A frame far larger than the default 8 MiB main-thread limit would allow twice over.
  int v = qm::lib::build_on_config_thread<int>([] {
    std::vector<char> heap(1 << 20);
    volatile char frame[4 << 20];
    frame[0] = 1;
    frame[(4 << 20) - 1] = 2;
    return frame[0] + frame[(4 << 20) - 1] + static_cast<int>(heap.size() >> 20);
  });
  // The sum is 1 + 2 from the two ends of the frame plus 1 for the heap size in MiB.
  EXPECT_EQ(v, 4);
}

TEST(ConfigThreadDeathTest, PanicEndsTheProcessWith101) {
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run. The
  // exception must become exit status 101 with its text on stderr, not travel on to the caller.
  EXPECT_EXIT(qm::lib::build_on_config_thread<int>([]() -> int { throw std::runtime_error("bad config"); }),
              testing::ExitedWithCode(101),
              "panic at unknown: bad config\nthe generated configuration panicked during creation");
}

}  // namespace
