#include "folder_sync/commit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "folder_sync/copy.h"
#include "folder_sync/journal.h"

namespace qm::folder_sync {

namespace fs = std::filesystem;

namespace {

// Whether the move's new copy of an item is still there as a file of its own. An old copy is only
// removed while it is: the new folder may have lost the file since (a deleted copy, a detached
// drive), or reach the very same file through a link, and then the old copy is the only one left.
bool new_copy_present(const Marker& marker, const MarkerItem& entry, const struct stat& old_copy) {
  if (!entry.dest_rel) return false;
  auto rel = safe_rel_path(*entry.dest_rel);
  if (!rel) return false;
  struct stat st {};
  if (::stat((fs::path(marker.to) / *rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !(st.st_dev == old_copy.st_dev && st.st_ino == old_copy.st_ino);
}

}  // namespace

Result<CommitReport> commit_move(const fs::path& journal_dir, std::string_view project_id) {
  QM_TRY(auto read, read_marker(journal_dir, project_id));
  CommitReport report;
  if (!read) return report;
  Marker marker = std::move(*read);
  if (marker.phase == MovePhase::copying) return fail("the copy did not finish; it can only be undone");
  if (marker.phase == MovePhase::copied) {
    // Written before any old copy is touched: from here on the move can only be finished.
    marker.phase = MovePhase::removing;
    QM_TRY_VOID(write_marker(journal_dir, marker));
  }

  const fs::path from(marker.from);
  for (const auto& entry : marker.items) {
    auto rel = safe_rel_path(entry.item.rel);
    if (!rel) continue;
    const fs::path src = from / *rel;
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;

    bool remove = false;
    switch (entry.outcome) {
      case ItemOutcome::copied:
      case ItemOutcome::identical:
        if (!entry.item.remove_after) {
          report.kept.push_back(entry.item.rel);
        } else if (static_cast<uint64_t>(st.st_size) != entry.size || modified_time(st) != entry.mtime) {
          report.changed.push_back(entry.item.rel);
        } else if (!new_copy_present(marker, entry, st)) {
          report.kept.push_back(entry.item.rel);
        } else {
          remove = true;
        }
        break;
      case ItemOutcome::skipped:
        if (entry.item.remove_after && entry.item.disposable) {
          remove = true;
        } else {
          report.kept.push_back(entry.item.rel);
        }
        break;
      case ItemOutcome::pending:
      case ItemOutcome::missing:
        report.kept.push_back(entry.item.rel);
        break;
    }
    if (!remove) continue;
    if (::unlink(src.c_str()) == 0) {
      ++report.removed;
    } else if (errno != ENOENT) {
      return fail(std::string("remove old copy: ") + std::strerror(errno));
    }
  }

  for (const auto& dir : marker.prune_dirs) {
    auto rel = safe_rel_path(dir);
    if (!rel) continue;
    ::rmdir((from / *rel).c_str());  // only when empty; anything else stays
  }
  QM_TRY_VOID(remove_marker(journal_dir, marker.project_id));
  return report;
}

void walk_sync_files(const fs::path& root, const fs::path& rel, std::vector<ListedFile>& list) {
  const fs::path path = root / rel;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    const auto mtime = modified_time(st);
    const uint64_t ms = mtime ? mtime->secs * 1000 + mtime->nanos / 1000000 : 0;
    list.push_back(ListedFile{rel_path_text(rel), static_cast<uint64_t>(st.st_size), ms});
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    walk_sync_files(root, rel / it->path().filename(), list);
  }
}

Result<std::vector<ListedFile>> list_sync_files(const fs::path& root, const std::vector<std::string>& prefixes) {
  std::vector<ListedFile> list;
  for (const auto& prefix : prefixes) {
    QM_TRY(fs::path rel, safe_rel_path(prefix));
    walk_sync_files(root, rel, list);
  }
  std::stable_sort(list.begin(), list.end(), [](const ListedFile& a, const ListedFile& b) { return a.rel < b.rel; });
  list.erase(std::unique(list.begin(), list.end(), [](const ListedFile& a, const ListedFile& b) { return a.rel == b.rel; }),
             list.end());
  return list;
}

}  // namespace qm::folder_sync
