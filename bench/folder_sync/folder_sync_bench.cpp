// The copy stage of a Folder Sync move (every file copied, hashed, made durable, read back and
// verified, each step journaled) against `cp -r` followed by `sync`, measured in the same run:
//
//   - 3,000 files totalling 2 GB (goal: at most 2x the peer);
//   - the curve of small files, 300, 3,000 and 30,000 files of 4 KiB (each beside the peer), and the
//     cost per file of the move at the largest count against the smallest (goal: flat, at most 2x
//     from 300 to 30,000 files).
//
// The sides take turns, alternating which goes first, and the report gives each side's median.
// Before every run the previous copy is removed and everything written so far is flushed, outside
// the timing. QM_BENCH_DIR chooses the folder (default: the system's temporary folder), QM_BENCH_MB
// the 2,000 MB of the first part, QM_BENCH_COUNTS the file counts of the curve ("300,3000,30000"),
// QM_BENCH_ROUNDS the rounds per case (3).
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
  ~Case() {
    std::error_code ec;
    fs::remove_all(dir, ec);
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

  // Both sides, `rounds` times each, taking turns; {move median, peer median} in seconds.
  std::pair<double, double> measure(int rounds) {
    std::vector<double> moves, cps;
    for (int round = 0; round < rounds; ++round) {
      const auto m = [&] { moves.push_back(timed([&] { clear(); }, [&] { return move(); })); };
      const auto c = [&] { cps.push_back(timed([&] { clear(); }, [&] { return cp_sync(); })); };
      if (round % 2) {
        c();
        m();
      } else {
        m();
        c();
      }
    }
    clear();
    return {median(moves), median(cps)};
  }
};

std::vector<size_t> counts_from(const char* text) {
  std::vector<size_t> out;
  std::string rest = text ? text : "300,3000,30000";
  size_t start = 0;
  while (start < rest.size()) {
    size_t end = rest.find(',', start);
    if (end == std::string::npos) end = rest.size();
    if (end > start) out.push_back(std::strtoull(rest.substr(start, end - start).c_str(), nullptr, 10));
    start = end + 1;
  }
  return out;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* chosen = std::getenv("QM_BENCH_DIR");
  const char* mb = std::getenv("QM_BENCH_MB");
  const char* rounds_text = std::getenv("QM_BENCH_ROUNDS");
  const int rounds = std::max(1, rounds_text ? std::atoi(rounds_text) : 3);
  const uint64_t big_bytes = (mb ? std::strtoull(mb, nullptr, 10) : 2000) * 1000 * 1000;
  const std::vector<size_t> counts = counts_from(std::getenv("QM_BENCH_COUNTS"));
  const fs::path base = fs::path(chosen ? chosen : fs::temp_directory_path().string()) / ("qm-folder-sync-bench-" + qm::uuid_v4());
  int status = 0;
  try {
    if (big_bytes > 0) {
      Case big(base, "big", 3000, big_bytes);
      const auto [move, peer] = big.measure(rounds);
      std::printf("move of 3000 files, %.0f MB: %.2f s; cp -r + sync: %.2f s\n", big_bytes / 1e6, move, peer);
      std::printf("ratio move_3000_files_%.0fMB %.2f (%.2f s against %.2f s; goal <= 2)\n", big_bytes / 1e6, move / peer,
                  move, peer);
    }
    std::vector<double> per_file;
    for (size_t count : counts) {
      Case c(base, "n" + std::to_string(count), count, count * 4096ull);
      const auto [move, peer] = c.measure(rounds);
      per_file.push_back(move / static_cast<double>(count));
      std::printf("move of %zu files of 4 KiB: %.3f s, %.1f us per file; cp -r + sync: %.3f s\n", count, move,
                  per_file.back() * 1e6, peer);
      std::printf("ratio move_%zu_small_files %.2f (%.3f s against %.3f s; goal <= 2)\n", count, move / peer, move, peer);
    }
    if (per_file.size() >= 2)
      std::printf("ratio per_file_cost_%zu_vs_%zu_files %.2f (%.1f us against %.1f us per file; goal <= 2)\n",
                  counts.back(), counts.front(), per_file.back() / per_file.front(), per_file.back() * 1e6,
                  per_file.front() * 1e6);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return status;
}
