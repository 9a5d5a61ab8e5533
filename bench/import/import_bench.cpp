// The model import against cp, in one run: a 2 GiB file copied beside itself on the same file
// system. The import computes the file's SHA-256 on the way and flushes the copy to the disk before
// it takes its final name, so its fair peer is cp followed by `sync -d` of the copy. cp alone (the
// copy left in the page cache, no digest) and the digest alone are measured beside them for scale.
//
// The sides are measured in rounds, one run of each per round in turn (the order rotating from
// round to round), so that a change in the machine's load falls on all of them; the reports give
// the rounds' medians. Before every run the previous copy is removed and everything written so far
// is flushed, outside the timing, so no side pays for another's write-back. The source stays in the
// page cache throughout. QM_BENCH_DIR chooses the folder (default: the system's temporary folder).
#include "support/run_command.h"
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ids.h"
#include "local_ai/download/sha256.h"
#include "local_ai/import/copy.h"
#include "local_ai/import/plan.h"
#include "support/ratio_reporter.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace mi = qm::local_ai::model_import;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kFileBytes = 2ull << 30;
constexpr int kRounds = 5;

bool run(std::vector<std::string> args) { return qm::bench::run_command(std::move(args)); }

struct Setup {
  fs::path dir;
  fs::path source;
  std::string digest;
  mi::ImportPlan plan;

  Setup() {
    const char* chosen = std::getenv("QM_BENCH_DIR");
    dir = fs::path(chosen ? chosen : fs::temp_directory_path().string()) / ("qm-import-bench-" + qm::uuid_v4());
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "store");
    source = dir / "src" / "model.gguf";
    // Pseudo-random bytes, so no layer can shortcut zeros.
    std::ofstream out(source, std::ios::binary);
    std::string buffer(4 << 20, '\0');
    qm::local_ai::download::Sha256 sha;
    uint64_t x = 88172645463325252ull;
    for (uint64_t at = 0; at < kFileBytes; at += buffer.size()) {
      for (size_t i = 0; i < buffer.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(buffer.data() + i, &x, 8);
      }
      sha.update(buffer);
      out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    }
    out.close();
    digest = sha.hex();

    plan.folder = dir / "store";
    mi::PlannedFile file;
    file.source = source;
    file.destination = plan.folder / "imported.gguf";
    file.file = file.from = "model.gguf";
    file.sha256 = digest;
    file.size = kFileBytes;
    struct stat st {};
    ::stat(source.c_str(), &st);
    file.device = st.st_dev;
    file.inode = st.st_ino;
    plan.files.push_back(file);
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup* g_setup = nullptr;

// One timed run of `body` after the previous copy is gone and the disk has caught up.
double timed(const fs::path& copy, const std::function<bool()>& body) {
  std::error_code ec;
  fs::remove(copy, ec);
  ::sync();
  const auto start = Clock::now();
  if (!body()) throw std::runtime_error("a copy failed: " + copy.string());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fs::remove(copy, ec);
  return seconds;
}

enum Side { kImport, kCpSync, kCp, kDigest, kSides };

double measure(Side side) {
  Setup& s = *g_setup;
  const fs::path cp_copy = s.dir / "store" / "cp.gguf";
  switch (side) {
    case kImport:
      return timed(s.plan.files[0].destination, [&] {
        return mi::copy_import_files(s.plan, false, nullptr, [](uint64_t, uint64_t) {}).ok();
      });
    case kCpSync:
      return timed(cp_copy, [&] {
        return run({"cp", s.source.string(), cp_copy.string()}) && run({"sync", "-d", cp_copy.string()});
      });
    case kCp:
      return timed(cp_copy, [&] { return run({"cp", s.source.string(), cp_copy.string()}); });
    case kDigest:
      return timed(cp_copy, [&] {
        auto digest = qm::local_ai::download::sha256_file(s.source);
        return digest && *digest == s.digest;
      });
    case kSides:
      break;
  }
  return 0;
}

std::vector<std::array<double, kSides>> g_rounds;

double round_time(size_t index, Side side) {
  while (g_rounds.size() <= index) {
    std::array<double, kSides> r{};
    for (int k = 0; k < kSides; ++k) {
      const auto s = static_cast<Side>((k + g_rounds.size()) % kSides);
      r[s] = measure(s);
    }
    g_rounds.push_back(r);
  }
  return g_rounds[index][side];
}

// Each repetition of a side reports that side's time in the next round.
void report(benchmark::State& state, Side side) {
  static std::array<size_t, kSides> next{};
  for (auto _ : state) state.SetIterationTime(round_time(next[side]++, side));
  state.SetBytesProcessed(static_cast<int64_t>(kFileBytes));
}

void BM_Import(benchmark::State& state) { report(state, kImport); }
void BM_CpAndSync(benchmark::State& state) { report(state, kCpSync); }
void BM_Cp(benchmark::State& state) { report(state, kCp); }
void BM_Sha256Only(benchmark::State& state) { report(state, kDigest); }

#define QM_ROUNDS(bm) \
  BENCHMARK(bm)->UseManualTime()->Iterations(1)->Repetitions(kRounds)->ReportAggregatesOnly()->Unit(benchmark::kMillisecond)
QM_ROUNDS(BM_Import);
QM_ROUNDS(BM_CpAndSync);
QM_ROUNDS(BM_Cp);
QM_ROUNDS(BM_Sha256Only);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_setup = new Setup();
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Peer time over ours: 1.0 is as fast as the peer; the goal is at least 0.9.
  const std::string median = "/iterations:1/repeats:" + std::to_string(kRounds) + "/manual_time_median";
  reporter.ratio("2 GiB import: cp + sync / import", "BM_CpAndSync" + median, "BM_Import" + median,
                 "medians, goal >= 0.90; cp computes no digest");
  reporter.ratio("2 GiB: cp to the page cache / import", "BM_Cp" + median, "BM_Import" + median,
                 "for scale: no digest, no flush");
  reporter.ratio("2 GiB: SHA-256 alone / import", "BM_Sha256Only" + median, "BM_Import" + median,
                 "the digest is the import's floor");
  benchmark::Shutdown();
  delete g_setup;
  return 0;
}
