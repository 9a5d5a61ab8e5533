// qm_kill_loop <setup|move|finish|atomic|import|check> <folder>
//
// setup   fresh folder: "a" holding the files to move (each content follows from its name), "b"
//         empty, "atomic.txt" at version 0, "src/model.bin" to import
// move    moves every file of "a" to "b" (or back, when "a" is empty): copy, then commit
// finish  finishes or undoes a move a kill cut short (as the page would offer at the next start)
// atomic  rewrites "atomic.txt" with version after version, until killed
// import  imports "src/model.bin" as a model with a folder of its own; removes the model first
// check   every moved file is in "a" or "b", whole; "atomic.txt" is one whole version; the model is
//         whole or absent. Exit status 1 with the reason otherwise.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "folder_sync/commit.h"
#include "folder_sync/copy.h"
#include "folder_sync/journal.h"
#include "local_ai/import/copy.h"
#include "local_ai/import/plan.h"

namespace {

namespace fs = std::filesystem;
namespace sync = qm::folder_sync;
namespace mi = qm::local_ai::model_import;

// Forty files from 4 KiB to 1.4 MiB, then enough small ones for several groups of copies under way.
constexpr int kLargeFiles = 40;
constexpr int kFiles = kLargeFiles + 1500;

std::string content_of(const std::string& name, size_t size) {
  std::string out;
  while (out.size() < size) out += name + ";";
  out.resize(size);
  return out;
}
std::string file_name(int i) { return "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin"; }
size_t file_size(int i) { return i < kLargeFiles ? 4096 + static_cast<size_t>(i) * 37 * 1024 : 300 + static_cast<size_t>(i % 7); }
std::string version_text(long v) { return std::to_string(v) + "\n" + content_of("v" + std::to_string(v), 300 * 1024); }

int fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

int setup(const fs::path& dir) {
  fs::remove_all(dir);
  for (int i = 0; i < kFiles; ++i) {
    fs::create_directories((dir / "a" / file_name(i)).parent_path());
    if (!qm::write_file_atomic(dir / "a" / file_name(i), content_of(file_name(i), file_size(i)))) return fail("setup");
  }
  fs::create_directories(dir / "b");
  if (!qm::write_file_atomic(dir / "atomic.txt", version_text(0))) return fail("setup");
  if (!qm::write_file_atomic(dir / "src" / "model.bin", content_of("model", 24 << 20))) return fail("setup");
  return 0;
}

int move(const fs::path& dir) {
  // Forth while any file is still in "a", else back.
  bool forth = false;
  for (int i = 0; i < kFiles; ++i) forth = forth || fs::exists(fs::symlink_status(dir / "a" / file_name(i)));
  sync::CopyRequest request;
  request.project_id = "kill";
  request.from = (dir / (forth ? "a" : "b")).string();
  request.to = (dir / (forth ? "b" : "a")).string();
  for (int i = 0; i < kFiles; ++i) request.items.push_back({file_name(i), sync::OnConflict::overwrite, true, false});
  request.prune_dirs = {"d0", "d1", "d2", "d3"};
  auto copied = sync::migrate_copy(dir / "journals", request, {});
  if (!copied) return fail("copy: " + copied.message());
  auto committed = sync::commit_move(dir / "journals", "kill");
  if (!committed) return fail("commit: " + committed.message());
  return 0;
}

int finish(const fs::path& dir) {
  auto marker = sync::read_marker(dir / "journals", "kill");
  if (!marker) return fail(marker.message());
  if (!*marker) return 0;
  if ((*marker)->phase == sync::MovePhase::copying) {
    auto undone = sync::rollback_move(dir / "journals", "kill");
    return undone ? 0 : fail("undo: " + undone.message());
  }
  auto committed = sync::commit_move(dir / "journals", "kill");
  return committed ? 0 : fail("commit: " + committed.message());
}

int atomic(const fs::path& dir) {
  for (long v = 1;; ++v)
    if (!qm::write_file_atomic(dir / "atomic.txt", version_text(v))) return fail("atomic write");
}

int import(const fs::path& dir) {
  fs::remove_all(dir / "store" / "custom-kill");
  qm::local_ai::ImportRequest request;
  request.runtime = qm::local_ai::ModelRuntime::media;
  request.id = "custom-kill";
  request.source = (dir / "src").string();
  request.files = {{"model.bin", "model.bin", std::nullopt}};
  auto plan = mi::plan_import(dir / "store", request);
  if (!plan) return fail("plan: " + plan.message());
  auto imported = mi::copy_import_files(*plan, false, nullptr, nullptr);
  return imported ? 0 : fail("import: " + imported.message());
}

int check(const fs::path& dir) {
  for (int i = 0; i < kFiles; ++i) {
    const std::string want = content_of(file_name(i), file_size(i));
    int whole = 0;
    for (const char* side : {"a", "b"}) {
      const fs::path p = dir / side / file_name(i);
      if (!fs::exists(fs::symlink_status(p))) continue;
      auto bytes = qm::read_file(p);
      if (!bytes || *bytes != want) {
        // A copy the move made but did not verify yet is its own to undo: only one that is named
        // in no journal as pending would be a torn file left behind.
        auto marker = sync::read_marker(dir / "journals", "kill");
        bool pending = false;
        if (marker && *marker)
          for (const auto& e : (*marker)->items)
            pending = pending || (e.item.rel == file_name(i) && e.outcome == sync::ItemOutcome::pending && e.dest_rel);
        if (!pending) return fail(p.string() + " is not whole");
        continue;
      }
      ++whole;
    }
    if (whole == 0) return fail(file_name(i) + " is lost");
  }
  auto text = qm::read_file(dir / "atomic.txt");
  if (!text) return fail("atomic.txt is gone");
  const long v = std::atol(text->c_str());
  if (*text != version_text(v)) return fail("atomic.txt is not one whole version");
  const fs::path model = dir / "store" / "custom-kill" / "model.bin";
  if (fs::exists(dir / "store" / "custom-kill")) {
    auto bytes = qm::read_file(model);
    if (!bytes || *bytes != content_of("model", 24 << 20)) return fail("the imported model is not whole");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: qm_kill_loop <setup|move|finish|atomic|import|check> <folder>");
  const std::string mode = argv[1];
  const fs::path dir = argv[2];
  if (mode == "setup") return setup(dir);
  if (mode == "move") return move(dir);
  if (mode == "finish") return finish(dir);
  if (mode == "atomic") return atomic(dir);
  if (mode == "import") return import(dir);
  if (mode == "check") return check(dir);
  return fail("unknown mode " + mode);
}
