// The asset store's costs, each against a peer measured in the same run:
//   - answering a request of the front-end scheme (lookup + Brotli decompression + policy for pages)
//     for a 1 MiB script and a small one, against reading the same uncompressed file from disk;
//   - packing a 20 MiB front end (compression, hashes, maps; on all cores and on one), against
//     libbrotli's one-shot call for each file in turn at the same settings, and against the same
//     bytes compressed as one stream (the least compression work the content needs, on one core).
//
//   bench_assets [--benchmark_filter=...]   prints the usual table, then one "ratio" line per pair.
#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "assets/asset_store.h"
#include "assets/store_format.h"
#include "bench/support/ratio_reporter.h"
#include "core/atomic_file.h"
#include "core/ids.h"
#include "pack.h"

namespace {

namespace fs = std::filesystem;
using qm::asset_pack::InputFile;

// Text with the statistics of minified script modules: identifiers, keywords, punctuation, numbers.
std::string script_like(size_t size, uint32_t seed) {
  static const char* words[] = {"const ", "function(", "return ", "this.", "=>", "{", "}", "(", ")", ";",
                                "e", "t", "n", "r", "props", "state", "await ", "import{", "export{", ",",
                                "useState", "children", "className:", "\"div\"", "null", "void 0", "!0", "!1"};
  constexpr size_t kWords = sizeof words / sizeof *words;
  std::string out;
  out.reserve(size + 16);
  uint32_t x = seed * 2654435761u + 12345;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out += words[x % kWords];
    if (x % 11 == 0) out += std::to_string(x % 100000);
  }
  out.resize(size);
  return out;
}

constexpr size_t kLarge = 1 << 20;
constexpr size_t kSmall = 4 << 10;

struct ServeFixture {
  fs::path dir = fs::temp_directory_path() / ("qm-bench-assets-" + qm::uuid_v4());
  std::string image;
  qm::assets::EmbeddedAssetStore store;

  ServeFixture() {
    std::vector<InputFile> files = {
        {"/assets/large-00000000.js", script_like(kLarge, 1)},
        {"/assets/small-00000000.js", script_like(kSmall, 2)},
        {"/app/index.html", "<!doctype html><script nonce=\"__QM_SCRIPT_NONCE__\">boot()</script>" + script_like(kSmall, 3)},
    };
    for (int i = 0; i < 1200; ++i)  // a store as large as the real one, so the lookup is realistic
      files.push_back({"/assets/module-" + std::to_string(i) + ".js", script_like(512, 100 + i)});
    for (const auto& f : files)
      if (!qm::write_file_atomic(dir.string() + f.path, f.bytes)) std::abort();
    auto packed = qm::asset_pack::pack(files);
    if (!packed) std::abort();
    image = std::move(*packed);
    auto opened = qm::assets::EmbeddedAssetStore::open({reinterpret_cast<const std::byte*>(image.data()), image.size()});
    if (!opened) std::abort();
    store = *opened;
  }
  ~ServeFixture() { fs::remove_all(dir); }
};

ServeFixture& serve_fixture() {
  static ServeFixture f;
  return f;
}

void BM_Serve(benchmark::State& state, const char* path, size_t size) {
  auto& f = serve_fixture();
  for (auto _ : state) {
    auto r = qm::assets::serve(f.store, path);
    if (r.status != 200 || r.body.size() < size) state.SkipWithError("not served");
    benchmark::DoNotOptimize(r.body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_ReadFromDisk(benchmark::State& state, const char* path, size_t size) {
  auto& f = serve_fixture();
  const auto file = f.dir.string() + path;
  for (auto _ : state) {
    auto bytes = qm::read_file(file);
    if (!bytes || bytes->size() != size) state.SkipWithError("not read");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK_CAPTURE(BM_Serve, large, "/assets/large-00000000.js", kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadFromDisk, large, "/assets/large-00000000.js", kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Serve, small, "/assets/small-00000000.js", kSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadFromDisk, small, "/assets/small-00000000.js", kSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Serve, page, "/app/", kSmall)->Unit(benchmark::kMicrosecond);

// A 20 MiB front end shaped like the real one: mostly script modules of mixed sizes, a few pages,
// style sheets and already-compressed binaries.
const std::vector<InputFile>& front_end_20mib() {
  static const std::vector<InputFile> files = [] {
    std::vector<InputFile> out;
    size_t total = 0;
    const size_t sizes[] = {2 << 10, 8 << 10, 24 << 10, 60 << 10, 200 << 10};
    for (uint32_t i = 0; total < (19u << 20); ++i) {
      size_t size = sizes[i % 5];
      out.push_back({"/assets/module-" + std::to_string(i) + ".js", script_like(size, i)});
      total += size;
    }
    for (int i = 0; i < 3; ++i)
      out.push_back({"/page-" + std::to_string(i) + ".html", "<!doctype html><script>x()</script>" + script_like(20 << 10, 7000 + i)});
    std::string binary = qm::random_bytes(1 << 20);  // fonts, images: does not compress
    out.push_back({"/fonts/face.woff2", binary});
    return out;
  }();
  return files;
}

size_t total_bytes(const std::vector<InputFile>& files) {
  size_t total = 0;
  for (const auto& f : files) total += f.bytes.size();
  return total;
}

void BM_PackFrontEnd(benchmark::State& state) {
  const auto& files = front_end_20mib();
  const qm::asset_pack::PackOptions options{.jobs = static_cast<unsigned>(state.range(0))};
  for (auto _ : state) {
    auto image = qm::asset_pack::pack(files, options);
    if (!image) state.SkipWithError("pack failed");
    benchmark::DoNotOptimize(image->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(files)));
}

void brotli_one_shot(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  size_t size = out.size();
  BrotliEncoderCompress(qm::asset_pack::PackOptions{}.quality, qm::assets::format::kBrotliWindow, BROTLI_MODE_GENERIC,
                        bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  benchmark::DoNotOptimize(out.data());
}

// Peer: what a plain tool does, libbrotli's one-shot call for each file in turn.
void BM_BrotliEachFile(benchmark::State& state) {
  const auto& files = front_end_20mib();
  for (auto _ : state)
    for (const auto& f : files) brotli_one_shot(f.bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(files)));
}

// Peer: the same bytes as one stream, the least compression work the content needs on one core.
void BM_BrotliOneStream(benchmark::State& state) {
  const auto& files = front_end_20mib();
  std::string all;
  for (const auto& f : files) all += f.bytes;
  for (auto _ : state) brotli_one_shot(all);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}

BENCHMARK(BM_PackFrontEnd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BrotliEachFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BrotliOneStream)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("serve 1 MiB vs read from disk", "BM_Serve/large", "BM_ReadFromDisk/large");
  reporter.ratio("serve 4 KiB vs read from disk", "BM_Serve/small", "BM_ReadFromDisk/small");
  reporter.ratio("serve page (with policy) vs read 4 KiB", "BM_Serve/page", "BM_ReadFromDisk/small");
  const std::string pack_all = "BM_PackFrontEnd/0/iterations:3/real_time";
  const std::string pack_one = "BM_PackFrontEnd/1/iterations:3/real_time";
  const std::string each = "BM_BrotliEachFile/iterations:1/real_time";
  const std::string one_stream = "BM_BrotliOneStream/iterations:1/real_time";
  reporter.ratio("pack 20 MiB (all cores) vs brotli each file", pack_all, each);
  reporter.ratio("pack 20 MiB (one core) vs brotli each file", pack_one, each);
  reporter.ratio("pack 20 MiB (all cores) vs brotli one stream", pack_all, one_stream);
  reporter.ratio("pack 20 MiB (one core) vs brotli one stream", pack_one, one_stream);
  benchmark::Shutdown();
  return 0;
}
