#include "local_ai/import/copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "local_ai/custom_files/store.h"
#include "local_ai/import/source_digest.h"

namespace qm::local_ai::model_import {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Written bytes between two requests to start write-back.
constexpr uint64_t kWritebackBytes = 32u << 20;

std::string error_text(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; the system's error number, or 0.
  int close() {
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

ssize_t kernel_copy(int out, int in, off_t offset, size_t n) {
  off_t at = offset;
  return ::sendfile(out, in, &at, n);
}

// Everything one copy wrote, removed again unless the copy succeeds.
struct Written {
  std::vector<fs::path> paths;
  std::optional<fs::path> folder;  // made by this copy and belonging to the model alone

  void remove_all() {
    std::error_code ec;
    for (const auto& p : paths) fs::remove(p, ec);
    if (folder) fs::remove_all(*folder, ec);
  }
};

class Copier {
 public:
  Copier(const ImportPlan& plan, const download::CancelFlag& cancel, const CopyProgress& progress,
         const CopyOptions& options)
      : plan_(plan), cancel_(cancel), progress_(progress), options_(options),
        chunk_(options.buffer_bytes == 0 ? kCopyBufferBytes : options.buffer_bytes) {
    for (const auto& f : plan.files) total_ += f.size;
  }

  Result<std::vector<ImportedFile>> run(Written& written) {
    QM_TRY_VOID(make_folder(written));
    last_report_ = Clock::now();
    std::vector<ImportedFile> imported;
    for (size_t i = 0; i < plan_.files.size(); ++i) {
      QM_TRY(ImportedFile file, copy_one(i, written));
      imported.push_back(std::move(file));
    }
    if (plan_.own_folder) QM_TRY_VOID(publish_folder());
    if (progress_) progress_(total_, total_);
    return imported;
  }

 private:
  Status make_folder(Written& written) {
    std::error_code ec;
    if (!plan_.own_folder) {
      fs::create_directories(plan_.folder, ec);
      if (ec) return fail("create model folder: " + ec.message());
      return ok();
    }
    fs::create_directories(plan_.folder.parent_path(), ec);
    if (ec) return fail("create model folder: " + ec.message());
    // The model's own folder must be new: whatever else appeared there since the plan is not ours
    // to fill, nor to remove on failure.
    struct stat st {};
    if (::lstat(plan_.folder.c_str(), &st) == 0) return fail("a model with this id is already on this device");
    // The folder is filled under a name of its own and takes the model's name only when whole, so
    // a killed import never leaves a half model under the final name; what a killed import left
    // under the building name is removed here, by the next import of the model.
    staging_ = staging_folder(plan_.folder);
    fs::remove_all(staging_, ec);
    if (ec) return fail("create model folder: " + ec.message());
    if (::mkdir(staging_.c_str(), 0755) != 0) return fail("create model folder: " + error_text(errno));
    written.folder = staging_;
    return ok();
  }

  // The whole folder takes the model's name, never over a folder that appeared there meanwhile.
  Status publish_folder() {
    if (Fd dir(::open(staging_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid()) ::fsync(dir.get());
    if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, plan_.folder.c_str(), RENAME_NOREPLACE) != 0) {
      int err = errno;
      struct stat st {};
      if (err == EINVAL && ::lstat(plan_.folder.c_str(), &st) != 0) {
        err = ::rename(staging_.c_str(), plan_.folder.c_str()) == 0 ? 0 : errno;
      } else if (err == EINVAL) {
        err = EEXIST;
      }
      if (err == EEXIST || err == ENOTEMPTY) return fail("a model with this id is already on this device");
      if (err != 0) return fail("create model folder: " + error_text(err));
    }
    if (Fd dir(::open(plan_.folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid())
      ::fsync(dir.get());
    return ok();
  }

  // Where planned file `f` is written: inside the folder being built, or its final place.
  fs::path target(const PlannedFile& f) const {
    return plan_.own_folder ? staging_ / f.destination.filename() : f.destination;
  }

  static Error changed(const PlannedFile& f) { return fail(f.from + " changed during the import"); }

  // Moves `n` bytes at `offset` of the source into the part file at the same offset, inside the
  // kernel where the file systems allow it, else through a buffer. The bytes moved, 0 when the
  // source ended early.
  Result<size_t> move(int out, int in, uint64_t offset, size_t n, const std::string& source) {
    size_t done = 0;
    while (done < n) {
      const off_t at = static_cast<off_t>(offset + done);
      if (buffered_) {
        QM_TRY(size_t moved, move_buffered(out, in, at, n - done, source));
        if (moved == 0) break;
        done += moved;
        continue;
      }
      const ssize_t moved = options_.copy ? options_.copy(out, in, at, n - done) : kernel_copy(out, in, at, n - done);
      if (moved < 0 && errno == EINTR) continue;
      if (moved < 0 && (errno == EINVAL || errno == ENOSYS) && done == 0 && offset == 0) {
        buffered_ = true;  // a file system that cannot move the bytes itself
        continue;
      }
      if (moved < 0) {
        const int err = errno;
        // Which side failed: the source when it cannot be read there, else the copy.
        char probe;
        if (::pread(in, &probe, 1, at) < 0) return fail("read " + source + ": " + error_text(errno));
        return fail("write failed: " + error_text(err));
      }
      if (moved == 0) break;
      done += static_cast<size_t>(moved);
    }
    return done;
  }

  Result<size_t> move_buffered(int out, int in, off_t at, size_t n, const std::string& source) {
    buffer_.resize(chunk_);
    ssize_t got;
    do {
      got = ::pread(in, buffer_.data(), std::min(n, buffer_.size()), at);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail("read " + source + ": " + error_text(errno));
    for (size_t written = 0; written < static_cast<size_t>(got);) {
      const ssize_t w = ::write(out, buffer_.data() + written, static_cast<size_t>(got) - written);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail("write failed: " + error_text(w < 0 ? errno : ENOSPC));
      written += static_cast<size_t>(w);
    }
    return static_cast<size_t>(got);
  }

  // Renames the part file into place, never over a file that appeared under the final name since
  // the plan. File systems without that kind of rename get the check and the plain rename.
  static Status finish(const fs::path& part, const fs::path& destination, const PlannedFile& f) {
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return ok();
    int err = errno;
    if (err == EINVAL) {
      struct stat st {};
      if (::lstat(destination.c_str(), &st) == 0) {
        err = EEXIST;
      } else if (::rename(part.c_str(), destination.c_str()) == 0) {
        return ok();
      } else {
        err = errno;
      }
    }
    return fail("finish " + f.file + ": " + error_text(err));
  }

  Result<ImportedFile> copy_one(size_t index, Written& written) {
    const PlannedFile& f = plan_.files[index];
    const std::string source = custom_files::path_text(f.source);
    const fs::path destination = target(f);
    fs::path part = destination;
    part += ".import-part";
    written.paths.push_back(part);

    // A leftover of an earlier run is replaced; O_EXCL never follows a link someone put there.
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return fail("create " + f.file + ": " + error_text(errno));
    Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out.valid()) return fail("create " + f.file + ": " + error_text(errno));

    // The planned file itself: not a link put in its place, not another file renamed over it.
    Fd in(::open(f.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in.valid()) {
      if (errno == ELOOP) return changed(f);
      return fail("open " + source + ": " + error_text(errno));
    }
    struct stat opened {};
    if (::fstat(in.get(), &opened) != 0) return fail("read " + source + ": " + error_text(errno));
    if (!S_ISREG(opened.st_mode) || opened.st_dev != f.device || opened.st_ino != f.inode ||
        static_cast<uint64_t>(opened.st_size) != f.size)
      return changed(f);
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    SourceDigest digest(in.get(), f.size, chunk_, source);
    uint64_t copied = 0;
    uint64_t flushed = 0;
    while (copied < f.size) {
      if (cancel_ && cancel_->load()) return fail("cancelled");
      const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_, f.size - copied));
      QM_TRY(size_t moved, move(out.get(), in.get(), copied, want, source));
      if (moved == 0) return changed(f);  // the source ended early
      copied += moved;
      done_ += moved;
      // Start the disk on what is written so far, so that the flush at the end finds little left.
      if (copied - flushed >= kWritebackBytes) {
        ::sync_file_range(out.get(), static_cast<off_t>(flushed), static_cast<off_t>(copied - flushed),
                          SYNC_FILE_RANGE_WRITE);
        flushed = copied;
      }
      if (options_.after_chunk) options_.after_chunk(index, copied);
      const auto now = Clock::now();
      if (now - last_report_ >= options_.progress_interval) {
        last_report_ = now;
        if (progress_) progress_(done_, total_);
      }
    }
    if (cancel_ && cancel_->load()) return fail("cancelled");
    // On the disk before it takes its final name; the digest goes on meanwhile.
    if (::fdatasync(out.get()) != 0) return fail("write failed: " + error_text(errno));
    if (const int err = out.close(); err != 0) return fail("write failed: " + error_text(err));
    QM_TRY(std::optional<std::string> sha, digest.finish());
    struct stat finished {};
    if (::fstat(in.get(), &finished) != 0) return fail("read " + source + ": " + error_text(errno));
    if (!sha || static_cast<uint64_t>(finished.st_size) != f.size || !same_time(finished.st_mtim, opened.st_mtim))
      return changed(f);
    in.close();
    if (f.sha256 && *f.sha256 != *sha)
      return fail("checksum mismatch for " + f.file + ": expected " + *f.sha256 + ", got " + *sha);

    QM_TRY_VOID(finish(part, destination, f));
    written.paths.back() = destination;
    return ImportedFile{f.file, f.size, std::move(*sha)};
  }

  const ImportPlan& plan_;
  const download::CancelFlag& cancel_;
  const CopyProgress& progress_;
  const CopyOptions& options_;
  size_t chunk_;
  bool buffered_ = false;
  fs::path staging_;
  std::vector<char> buffer_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  Clock::time_point last_report_;
};

}  // namespace

fs::path staging_folder(const fs::path& folder) {
  return folder.parent_path() / ("." + folder.filename().string() + ".import-part");
}

Result<std::vector<ImportedFile>> copy_import_files(const ImportPlan& plan, bool reference,
                                                   const download::CancelFlag& cancel, const CopyProgress& progress,
                                                   const CopyOptions& options) {
  if (reference) return fail("referencing a file in place isn't available on this system; copy it instead");
  Written written;
  Result<std::vector<ImportedFile>> result = [&]() -> Result<std::vector<ImportedFile>> {
    Copier copier(plan, cancel, progress, options);
    return copier.run(written);
  }();
  if (!result) written.remove_all();
  return result;
}

}  // namespace qm::local_ai::model_import
