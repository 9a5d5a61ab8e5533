// The copy stage of a Folder Sync move (every file copied, hashed, flushed, read back and verified,
// each step journaled) against `cp -r` followed by `sync`, in one run: 3,000 files totalling 2 GB.
// Then the cost per file of the move for 300, 3,000 and 30,000 small files, which must stay flat
// (the journal appends one line per step instead of rewriting itself).
//
// The sides run in rounds, alternating which goes first, and the report gives each side's median.
// Before every run the previous copy is removed and everything written so far is flushed, outside
// the timing. QM_BENCH_DIR chooses the folder (default: the system's temporary folder);
// QM_BENCH_MB changes the 2,000 MB of the first part.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ids.h"
#include "folder_sync/copy.h"
#include "folder_sync/journal.h"
#include "support/run_command.h"

namespace {

namespace fs = std::filesystem;
namespace fsync_ = qm::folder_sync;
using Clock = std::chrono::steady_clock;

// A tree of `count` files of pseudo-random bytes, `bytes` in all, 100 files per folder.
std::vector<std::string> make_tree(const fs::path& root, size_t count, uint64_t bytes) {
  std::vector<std::string> rels;
  const uint64_t each = std::max<uint64_t>(1, bytes / count);
  std::string buffer(each, '\0');
  uint64_t x = 88172645463325252ull ^ count;
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = 0; j + 8 <= buffer.size(); j += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(buffer.data() + j, &x, 8);
    }
    const std::string rel = "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin";
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    rels.push_back(rel);
  }
  return rels;
}

double timed(const std::function<void()>& before, const std::function<bool()>& body) {
  before();
  ::sync();
  const auto start = Clock::now();
  if (!body()) throw std::runtime_error("a side failed");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Case {
  fs::path dir;
  fs::path src;
  fs::path dst;
  fs::path journals;
  std::vector<std::string> rels;

  Case(const fs::path& base, const std::string& name, size_t count, uint64_t bytes) {
    dir = base / name;
    src = dir / "src";
    dst = dir / "dst";
    journals = dir / "journals";
    rels = make_tree(src, count, bytes);
  }

  void clear() {
    std::error_code ec;
    fs::remove_all(dst, ec);
    fs::create_directories(dst);
    fs::remove_all(journals, ec);
  }

  bool move() {
    fsync_::CopyRequest request;
    request.project_id = "bench";
    request.from = src.string();
    request.to = dst.string();
    for (const auto& rel : rels) request.items.push_back(fsync_::CopyItem{rel, fsync_::OnConflict::overwrite, true, false});
    auto report = fsync_::migrate_copy(journals, request, {});
    if (!report) std::fprintf(stderr, "move failed: %s\n", report.message().c_str());
    return report && report->copied == rels.size();
  }

  bool cp_sync() {
    return qm::bench::run_command({"cp", "-r", src.string(), (dst / "tree").string()}) &&
           qm::bench::run_command({"sync"});
  }
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* chosen = std::getenv("QM_BENCH_DIR");
  const char* mb = std::getenv("QM_BENCH_MB");
  const uint64_t big_bytes = (mb ? std::strtoull(mb, nullptr, 10) : 2000) * 1000 * 1000;
  const fs::path base = fs::path(chosen ? chosen : fs::temp_directory_path().string()) / ("qm-folder-sync-bench-" + qm::uuid_v4());
  int status = 0;
  try {
    {
      Case big(base, "big", 3000, big_bytes);
      std::vector<double> moves, cps;
      for (int round = 0; round < 3; ++round) {
        const auto m = [&] { moves.push_back(timed([&] { big.clear(); }, [&] { return big.move(); })); };
        const auto c = [&] { cps.push_back(timed([&] { big.clear(); }, [&] { return big.cp_sync(); })); };
        if (round % 2) {
          c();
          m();
        } else {
          m();
          c();
        }
      }
      big.clear();
      std::printf("move of 3000 files, %.0f MB: %.2f s; cp -r + sync: %.2f s\n", big_bytes / 1e6, median(moves), median(cps));
      std::printf("ratio %-44s %8.2f  (goal <= 2)\n", "move / (cp -r + sync)", median(moves) / median(cps));
    }
    std::vector<double> per_file;
    for (size_t count : {300u, 3000u, 30000u}) {
      Case c(base, "n" + std::to_string(count), count, count * 4096ull);
      std::vector<double> runs;
      for (int round = 0; round < 2; ++round) runs.push_back(timed([&] { c.clear(); }, [&] { return c.move(); }));
      c.clear();
      per_file.push_back(median(runs) / static_cast<double>(count));
      std::printf("move of %zu files of 4 KiB: %.3f s, %.1f us per file\n", count, median(runs), per_file.back() * 1e6);
      std::error_code ec;
      fs::remove_all(c.dir, ec);
    }
    std::printf("ratio %-44s %8.2f  (flat: close to 1)\n", "per file, 30000 / 300 files", per_file.back() / per_file.front());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return status;
}
