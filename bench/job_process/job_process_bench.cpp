// The child-process runner against the plainest way to do the same work, measured in the same run:
//
// - first line: from the call to the first text of a trivial helper ("/bin/echo ready"), through
//   run_job_process, against posix_spawn with a pipe and one blocking read;
// - stream: 100 MiB of text (progress lines, some of them non-ASCII) from "cat <file>" through
//   run_job_process with a callback that only counts, against "cat <file> | cat > /dev/null".
//
//   bench_job_process [--benchmark_filter=...]   prints the usual table, then one "ratio" line per
//   pair (peer time / runner time: 1.0 is as fast as the peer, the goal is at least 0.8).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/ratio_reporter.h"
#include "job_process/progress.h"
#include "job_process/runner.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qm::job_process::JobCommand;
using qm::job_process::run_job_process;
using Clock = std::chrono::steady_clock;

constexpr size_t kStreamBytes = 100u * 1024 * 1024;

struct Fixture {
  fs::path dir;
  fs::path text_file;
  Fixture() {
    char tmpl[] = "/tmp/qm-bench-job-process-XXXXXX";
    dir = ::mkdtemp(tmpl);
    text_file = dir / "stream.txt";
    const std::string lines[] = {
        "step 12/50, loss 0.0431\n",
        "sampling |=========          | 12/50 - 1.52s/it\x1b[K\r",
        "[3/6] r\xC3\xA9sum\xC3\xA9 du mod\xC3\xA8le \xE2\x80\x94 phase\n",
        "[INFO] stable-diffusion.cpp:1234 - get_learned_condition completed, taking 52 ms\n",
    };
    std::string block;
    while (block.size() < 1024 * 1024)
      for (const auto& l : lines) block += l;
    block.resize(1024 * 1024);
    std::ofstream out(text_file, std::ios::binary);
    for (size_t written = 0; written < kStreamBytes; written += block.size()) out << block;
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

JobCommand command_for(const fs::path& program, std::vector<std::string> args) {
  JobCommand command;
  command.program = program;
  command.args = std::move(args);
  command.working_folder = fixture().dir;
  return command;
}

void BM_FirstLineRunner(benchmark::State& state) {
  JobCommand command = command_for("/bin/echo", {"ready"});
  for (auto _ : state) {
    std::atomic<uint32_t> pid{0};
    std::atomic<bool> cancel{false};
    const auto start = Clock::now();
    Clock::time_point first{};
    auto result = run_job_process(command, pid, cancel, [&](std::string_view) {
      if (first == Clock::time_point{}) first = Clock::now();
    });
    if (!result || first == Clock::time_point{}) state.SkipWithError("the helper did not answer");
    state.SetIterationTime(std::chrono::duration<double>(first - start).count());
  }
}

void BM_FirstLinePosixSpawn(benchmark::State& state) {
  char arg0[] = "/bin/echo", arg1[] = "ready";
  char* argv[] = {arg0, arg1, nullptr};
  for (auto _ : state) {
    const auto start = Clock::now();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    char buf[64];
    ssize_t n = rc == 0 ? ::read(ends[0], buf, sizeof buf) : -1;
    const auto first = Clock::now();
    if (n <= 0) state.SkipWithError("the helper did not answer");
    while (::read(ends[0], buf, sizeof buf) > 0) {
    }
    ::close(ends[0]);
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    state.SetIterationTime(std::chrono::duration<double>(first - start).count());
  }
}

void BM_StreamRunner(benchmark::State& state) {
  JobCommand command = command_for("/bin/cat", {fixture().text_file.string()});
  for (auto _ : state) {
    std::atomic<uint32_t> pid{0};
    std::atomic<bool> cancel{false};
    size_t received = 0;
    auto result = run_job_process(command, pid, cancel, [&](std::string_view text) { received += text.size(); });
    if (!result || received < kStreamBytes) state.SkipWithError("the stream was cut short");
    benchmark::DoNotOptimize(received);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}

// The same stream with every line parsed for progress, as a media job reads it (no goal; shown
// for what the parsing costs on top).
void BM_StreamRunnerWithProgress(benchmark::State& state) {
  JobCommand command = command_for("/bin/cat", {fixture().text_file.string()});
  for (auto _ : state) {
    std::atomic<uint32_t> pid{0};
    std::atomic<bool> cancel{false};
    qm::job_process::ProgressParseState parse;
    size_t events = 0;
    auto result = run_job_process(command, pid, cancel, [&](std::string_view text) {
      qm::job_process::feed_progress_text(parse, text, [&](const qm::job_process::MediaEvent&) { ++events; });
    });
    if (!result || events == 0) state.SkipWithError("no progress");
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}

void BM_StreamCatToDevNull(benchmark::State& state) {
  const std::string script = "cat '" + fixture().text_file.string() + "' | cat > /dev/null";
  for (auto _ : state) {
    // Started and waited for with a plain posix_spawn, so the peer owes nothing to the runner.
    char arg0[] = "/bin/sh", arg1[] = "-c";
    std::string s = script;
    char* argv[] = {arg0, arg1, s.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}

BENCHMARK(BM_FirstLineRunner)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_FirstLinePosixSpawn)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_StreamRunner)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StreamRunnerWithProgress)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StreamCatToDevNull)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fixture();
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Peer time over runner time: 1.0 is as fast as the peer, at least 0.8 is the goal.
  reporter.ratio("first line: posix_spawn / runner", "BM_FirstLinePosixSpawn/min_time:1.000/manual_time",
                 "BM_FirstLineRunner/min_time:1.000/manual_time", "goal >= 0.80");
  reporter.ratio("100 MiB stream: cat / runner", "BM_StreamCatToDevNull/iterations:10/real_time",
                 "BM_StreamRunner/iterations:10/real_time", "goal >= 0.80");
  benchmark::Shutdown();
  return 0;
}
