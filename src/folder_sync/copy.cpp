#include "folder_sync/copy.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "core/atomic_file.h"
#include "folder_sync/journal.h"

namespace qm::folder_sync {

namespace fs = std::filesystem;

namespace {

Error labelled(std::string_view label, int err) { return fail(std::string(label) + ": " + std::strerror(err)); }

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const char* data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0xf];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// One read, resumed after an interruption; -1 with errno on failure.
ssize_t read_some(int fd, char* buffer, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, n);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

// The entry's own metadata (a link is not followed).
std::optional<struct stat> own_metadata(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Removes a file; one already gone counts as removed.
bool remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// Projects whose copy is running in this process: a second copy of one of them is refused even
// before the first has written its journal.
std::mutex g_busy_mutex;
std::set<std::string> g_busy;

class BusyProject {
 public:
  explicit BusyProject(std::string id) : id_(std::move(id)) {
    std::lock_guard lock(g_busy_mutex);
    taken_ = g_busy.insert(id_).second;
  }
  ~BusyProject() {
    if (!taken_) return;
    std::lock_guard lock(g_busy_mutex);
    g_busy.erase(id_);
  }
  bool taken() const { return taken_; }

 private:
  std::string id_;
  bool taken_ = false;
};

constexpr std::string_view kUnfinished = "a move for this project has not finished yet";

}  // namespace

Result<Digest> hash_file(const fs::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return fail(std::strerror(errno));
  Sha256 sha;
  std::vector<char> buffer(kBlockBytes);
  Digest out;
  for (;;) {
    const ssize_t n = read_some(file.fd, buffer.data(), buffer.size());
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<size_t>(n));
    out.bytes += static_cast<uint64_t>(n);
  }
  out.hex = sha.hex();
  return out;
}

std::optional<FileTime> modified_time(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return FileTime{static_cast<uint64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

fs::path temp_copy_path(const fs::path& dst) {
  std::string name = dst.filename().string();
  if (name.empty() || name == "." || name == "..") name = "file";
  return dst.parent_path() / ("." + name + ".quillmoor-migrate");
}

std::string free_copy_name(const fs::path& folder, const std::string& name) {
  std::string stem = name;
  std::string ext;
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int i = 2; i <= 999; ++i) {
    std::string candidate = stem + " (" + std::to_string(i) + ")" + ext;
    if (!own_metadata(folder / candidate)) return candidate;
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return stem + "-" + std::to_string(ms < 0 ? 0 : ms) + ext;
}

Result<Digest> copy_and_verify(const fs::path& src, const fs::path& dst) {
  const fs::path tmp = temp_copy_path(dst);
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return labelled("open source", errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return labelled("stat source", errno);
  const uint64_t length = static_cast<uint64_t>(st.st_size);

  // A link found under the temporary name is not written through: the copy never touches a file
  // outside the destination it names.
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (out.fd < 0) return labelled("create copy", errno);
  Sha256 sha;
  std::vector<char> buffer(kBlockBytes);
  uint64_t count = 0;
  for (;;) {
    const ssize_t n = read_some(in.fd, buffer.data(), buffer.size());
    if (n < 0) return labelled("read source", errno);
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<size_t>(n));
    if (auto written = write_fully(out.fd, std::string_view(buffer.data(), static_cast<size_t>(n))); !written)
      return fail("write copy: " + written.message());
    count += static_cast<uint64_t>(n);
  }
  if (::fsync(out.fd) != 0) return labelled("flush copy", errno);
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (::futimens(out.fd, times) != 0) return labelled("set mtime", errno);
  if (::close(out.release()) != 0) return labelled("flush copy", errno);
  if (count != length) return fail("source changed while copying");

  if (::rename(tmp.c_str(), dst.c_str()) != 0) return labelled("place copy", errno);
  sync_folder(dst.parent_path());
  auto check = hash_file(dst);
  if (!check) return fail("verify copy: " + check.message());
  const std::string digest = sha.hex();
  if (check->bytes != count || check->hex != digest) return fail("copy does not match the original");
  return Digest{count, digest};
}

Status check_move_folders(const std::string& from, const std::string& to) {
  const fs::path old_folder(from);
  const fs::path new_folder(to);
  if (!old_folder.is_absolute() || !new_folder.is_absolute()) return fail("folders must be absolute paths");
  std::error_code ec;
  if (!fs::is_directory(new_folder, ec)) return fail("the new folder is not available");
  const fs::path a = fs::canonical(old_folder, ec);
  if (ec) return fail("old folder: " + ec.message());
  const fs::path b = fs::canonical(new_folder, ec);
  if (ec) return fail("new folder: " + ec.message());
  if (a == b) return fail("the folders are the same");
  return ok();
}

Status make_parent_folders(const fs::path& journal_dir, const fs::path& to, const fs::path& rel, Marker& marker) {
  const fs::path parent = rel.parent_path();
  if (parent.empty()) return ok();
  std::vector<std::string> noted;
  fs::path prefix;
  std::error_code ec;
  for (const auto& part : parent) {
    prefix /= part;
    if (!fs::exists(to / prefix, ec)) noted.push_back(rel_path_text(prefix));
  }
  if (noted.empty()) return ok();
  for (auto& dir : noted) {
    if (std::find(marker.created_dirs.begin(), marker.created_dirs.end(), dir) == marker.created_dirs.end())
      marker.created_dirs.push_back(std::move(dir));
  }
  // Noted before they exist, so that an undo after a crash finds them.
  QM_TRY_VOID(write_marker(journal_dir, marker));
  fs::create_directories(to / parent, ec);
  if (ec) return fail("create folder: " + ec.message());
  return ok();
}

Result<CopyReport> copy_items(const fs::path& journal_dir, Marker& marker, const ProgressSink& progress) {
  const fs::path from(marker.from);
  const fs::path to(marker.to);
  CopyReport report;
  const uint64_t total = marker.items.size();
  uint64_t done = 0;
  const auto send = [&](const MarkerItem& item) {
    if (progress) (void)progress(Progress{done, total, report.bytes, item.item.rel});
  };

  for (auto& entry : marker.items) {
    ++done;
    QM_TRY(fs::path rel, safe_rel_path(entry.item.rel));
    const fs::path src = from / rel;
    auto src_meta = own_metadata(src);
    if (!src_meta || !S_ISREG(src_meta->st_mode)) {
      // Nothing on disk depends on this outcome, so the journal waits for the next step.
      entry.outcome = ItemOutcome::missing;
      ++report.missing;
      send(entry);
      continue;
    }
    fs::path dst = to / rel;
    if (own_metadata(dst)) {
      if (entry.item.on_conflict == OnConflict::skip) {
        entry.outcome = ItemOutcome::skipped;
        ++report.skipped;
        QM_TRY_VOID(write_marker(journal_dir, marker));
        send(entry);
        continue;
      }
      if (entry.item.on_conflict == OnConflict::keep_both) {
        auto source = hash_file(src);
        if (!source) return fail("read source: " + source.message());
        struct stat there {};
        bool same = false;
        if (::stat(dst.c_str(), &there) == 0 && S_ISREG(there.st_mode)) {
          auto existing = hash_file(dst);
          same = existing && *existing == *source;
        }
        if (same) {
          entry.outcome = ItemOutcome::identical;
          entry.dest_rel = rel_path_text(rel);
          entry.size = source->bytes;
          entry.mtime = modified_time(*src_meta);
          entry.hash = source->hex;
          ++report.identical;
          QM_TRY_VOID(write_marker(journal_dir, marker));
          send(entry);
          continue;
        }
        const fs::path folder = dst.has_parent_path() ? dst.parent_path() : to;
        std::string name = rel.filename().string();
        if (name.empty()) name = "file";
        rel = rel.parent_path() / free_copy_name(folder, name);
        dst = to / rel;
        report.renamed.push_back(Renamed{entry.item.rel, rel_path_text(rel)});
      }
    }

    const bool existed = own_metadata(dst).has_value();
    QM_TRY_VOID(make_parent_folders(journal_dir, to, rel, marker));
    // The destination is named in the journal before a byte of it is written.
    entry.dest_rel = rel_path_text(rel);
    entry.created = !existed;
    QM_TRY_VOID(write_marker(journal_dir, marker));
    QM_TRY(Digest copied, copy_and_verify(src, dst));
    entry.outcome = ItemOutcome::copied;
    entry.size = copied.bytes;
    entry.mtime = modified_time(*src_meta);
    entry.hash = copied.hex;
    ++report.copied;
    report.bytes += copied.bytes;
    QM_TRY_VOID(write_marker(journal_dir, marker));
    send(entry);
  }
  return report;
}

Result<CopyReport> migrate_copy(const fs::path& journal_dir, const CopyRequest& request, const ProgressSink& progress) {
  QM_TRY(auto existing, read_marker(journal_dir, request.project_id));
  if (existing) return fail(std::string(kUnfinished));
  BusyProject busy(request.project_id);
  if (!busy.taken()) return fail(std::string(kUnfinished));
  QM_TRY_VOID(check_move_folders(request.from, request.to));
  for (const auto& item : request.items) QM_TRY_VOID(safe_rel_path(item.rel));
  for (const auto& dir : request.prune_dirs) QM_TRY_VOID(safe_rel_path(dir));

  Marker marker = new_marker(request);
  QM_TRY_VOID(write_marker(journal_dir, marker));
  auto report = copy_items(journal_dir, marker, progress);
  if (!report) {
    // The journal in memory holds every step taken, even one whose write failed.
    auto undone = undo_move(journal_dir, marker);
    if (undone) return report.error();
    return fail(report.message() + " (and undoing it failed: " + undone.message() + ")");
  }
  marker.phase = MovePhase::copied;
  if (auto written = write_marker(journal_dir, marker); !written) {
    (void)undo_move(journal_dir, marker);
    return written.error();
  }
  return report;
}

Status undo_move(const fs::path& journal_dir, const Marker& marker) {
  if (marker.phase == MovePhase::removing)
    return fail("old copies are already being removed; the move can only be finished");
  const fs::path to(marker.to);
  for (const auto& entry : marker.items) {
    if (!entry.dest_rel) continue;
    auto rel = safe_rel_path(*entry.dest_rel);
    if (!rel) continue;
    const fs::path path = to / *rel;
    ::unlink(temp_copy_path(path).c_str());
    if (!entry.created) continue;
    bool remove = false;
    if (entry.outcome == ItemOutcome::pending) {
      remove = true;
    } else if (entry.outcome == ItemOutcome::copied && entry.hash) {
      // Only a copy that still holds what was copied: an edit made in the new folder stays.
      auto now = hash_file(path);
      remove = now && now->hex == *entry.hash;
    }
    if (remove && !remove_file(path)) return labelled("undo copy", errno);
  }
  for (auto it = marker.created_dirs.rbegin(); it != marker.created_dirs.rend(); ++it) {
    auto rel = safe_rel_path(*it);
    if (!rel) continue;
    ::rmdir((to / *rel).c_str());  // only when empty; anything else stays
  }
  return remove_marker(journal_dir, marker.project_id);
}

Status rollback_move(const fs::path& journal_dir, std::string_view project_id) {
  QM_TRY(auto marker, read_marker(journal_dir, project_id));
  if (!marker) return ok();
  return undo_move(journal_dir, *marker);
}

}  // namespace qm::folder_sync
