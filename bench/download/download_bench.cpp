// The model-file downloader against its peers, in one run:
//   - a 1 GiB file over loopback HTTPS: the downloader against the curl command-line tool;
//   - SHA-256 of that file: the downloader's digest against sha256sum;
//   - the downloader's peak memory growth over a whole 1 GiB download (it streams; nothing holds the
//     file).
// Files land in /dev/shm when it is there, so the disk's write-back speed (and the final fdatasync
// the downloader does and curl does not) stays out of a transfer comparison.
#include "support/run_command.h"
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/ids.h"
#include "local_ai/download/downloader.h"
#include "local_ai/download/sha256.h"
#include "local_ai_download/https_server.h"
#include "support/ratio_reporter.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace dl = qm::local_ai::download;

constexpr uint64_t kFileBytes = 1ull << 30;

// Everything the benchmarks share: a folder, a certificate for hub.test, and a local HTTPS server.
// The order of construction matters: the certificate goes into the folder, the server needs the
// certificate, and the URL needs the server's port.
struct Fixture {
  fs::path dir;
  qm::test::TestCert cert;
  std::unique_ptr<qm::test::HttpsServer> server;
  std::string url;
  std::string digest;
  dl::DownloadSettings settings;

  Fixture() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = base / ("qm-download-bench-" + qm::uuid_v4());
    fs::create_directories(dir);
    cert = qm::test::make_test_cert(dir / "tls", {"hub.test"});
    server = std::make_unique<qm::test::HttpsServer>(cert);
    const auto content = qm::test::Content::pattern(kFileBytes);
    // Computed from the generated content, not by the file hasher under test, so it can serve as
    // the expected value for both the verified download and the SHA-256 benchmark.
    digest = content.sha256();
    server->serve_file("/big.gguf", content, qm::test::FileOptions().etag("\"v1\""));
    url = "https://hub.test:" + std::to_string(server->port()) + "/big.gguf";

    settings.client.ca_file = cert.cert.string();
    settings.client.system_proxy = false;
    settings.client.policy.hub_host = "hub.test";
    settings.client.policy.lookup = [](const std::string&) -> qm::Result<std::vector<dl::IpAddress>> {
      return std::vector<dl::IpAddress>{boost::asio::ip::make_address("127.0.0.1")};
    };
    settings.client.policy.refused = [](const dl::IpAddress&) { return false; };
  }
  // The server stops before its folder is removed. The error_code form keeps a failed removal from
  // throwing out of the destructor.
  ~Fixture() {
    server->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  // Built by the first benchmark that asks, before its timed loop starts, and destroyed at exit
  // together with the files left in its folder.
  static Fixture f;
  return f;
}

bool run(std::vector<std::string> args) { return qm::bench::run_command(std::move(args)); }

// Linux reports VmHWM in kB, and stoull skips the padding and stops at the unit: "VmHWM:   204800
// kB" gives 204800. Without such a line the answer is 0.
uint64_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

void download_with_the_downloader(benchmark::State& state, bool verify) {
  auto& f = fixture();
  const fs::path dest = f.dir / "ours.gguf";
  dl::DownloadRegistry registry{"download registry"};
  dl::DownloadSpec spec{f.url, "ours.gguf", verify ? std::optional<std::string>(f.digest) : std::nullopt, std::nullopt, false};
  const uint64_t rss_before = peak_rss_kib();
  for (auto _ : state) {
    // Each iteration starts without the previous result, so there is no finished file at the
    // destination to find.
    fs::remove(dest);
    auto done = dl::download_registered(registry, "ours.gguf", spec, dest, [](const dl::DlEvent&) { return true; }, f.settings);
    if (!done) state.SkipWithError(done.message().c_str());
  }
  // The peak is process-wide, so this shows only growth beyond whatever ran earlier: the verified
  // run, coming after the plain one, counts just what it adds to that peak. A rise of 8192 KiB is
  // reported as 8.
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  fs::remove(dest);
}

void BM_Download_Quillmoor(benchmark::State& state) { download_with_the_downloader(state, false); }
void BM_DownloadVerified_Quillmoor(benchmark::State& state) { download_with_the_downloader(state, true); }

void BM_Download_Curl(benchmark::State& state) {
  auto& f = fixture();
  const fs::path dest = f.dir / "curl.gguf";
  // curl's host:port:address form. With --cacert and --noproxy it gives curl the same conditions
  // as the fixture's client settings: loopback address, test certificate, no proxy.
  const std::string resolve = "hub.test:" + std::to_string(f.server->port()) + ":127.0.0.1";
  for (auto _ : state) {
    if (!run({"curl", "-sS", "--fail", "--noproxy", "*", "--cacert", f.cert.cert.string(), "--resolve", resolve, "-o",
              dest.string(), f.url}))
      state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  fs::remove(dest);
}

// The file both hashers read, made once (the page cache holds it for both).
const fs::path& hashed_file() {
  static const fs::path path = [] {
    auto& f = fixture();
    const fs::path p = f.dir / "hashed.gguf";
    const auto content = qm::test::Content::pattern(kFileBytes);
    std::ofstream out(p, std::ios::binary);
    std::string buffer(1 << 20, '\0');
    // The 1 MiB buffer divides 1 GiB into exactly 1024 writes, so no partial block is left over.
    // Changing either size must keep that division even. The stream closes when the lambda
    // returns, before a hasher opens the file.
    for (uint64_t at = 0; at < kFileBytes; at += buffer.size()) {
      content.fill(at, buffer.data(), buffer.size());
      out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    }
    return p;
  }();
  return path;
}

void BM_Sha256_Quillmoor(benchmark::State& state) {
  const auto& path = hashed_file();
  for (auto _ : state) {
    auto digest = dl::sha256_file(path);
    if (!digest || *digest != fixture().digest) state.SkipWithError("wrong digest");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_Sha256_Sha256sum(benchmark::State& state) {
  const auto& path = hashed_file();
  for (auto _ : state) {
    // After `sh -c`, the first extra argument becomes $0, so the path reaches the script as data
    // and needs no quoting of its own. The time includes starting the shell and sha256sum.
    if (!run({"sh", "-c", "sha256sum \"$0\" > /dev/null", path.string()})) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// Wall time is needed because curl and sha256sum work in child processes, whose CPU time this
// process's clock would miss. These options also put "/iterations:3/real_time" on the names, which
// main has to repeat exactly.
BENCHMARK(BM_Download_Curl)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Download_Quillmoor)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DownloadVerified_Quillmoor)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256_Sha256sum)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256_Quillmoor)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Peer time over ours: 1.0 is as fast as the peer; the goal is at least 0.9.
  reporter.ratio("1 GiB download: curl / downloader", "BM_Download_Curl/iterations:3/real_time",
                 "BM_Download_Quillmoor/iterations:3/real_time", "goal >= 0.90");
  // Reuses the plain curl run as the peer, so the digest's cost falls on our side alone: curl at
  // 0.9 s against 1.2 s gives 0.75.
  reporter.ratio("1 GiB download, digest checked: curl / downloader", "BM_Download_Curl/iterations:3/real_time",
                 "BM_DownloadVerified_Quillmoor/iterations:3/real_time", "curl checks nothing");
  reporter.ratio("SHA-256 of 1 GiB: sha256sum / downloader", "BM_Sha256_Sha256sum/iterations:3/real_time",
                 "BM_Sha256_Quillmoor/iterations:3/real_time", "goal >= 0.90");
  benchmark::Shutdown();
  return 0;
}
