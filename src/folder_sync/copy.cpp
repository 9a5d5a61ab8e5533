#include "folder_sync/copy.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "core/atomic_file.h"
#include "core/safe_fs.h"
#include "core/thread.h"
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

// One read, resumed after an interruption; -1 with errno on failure.
ssize_t read_some(int fd, char* buffer, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, n);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

// A link's target text; none with errno set when it is not a link or cannot be read.
std::optional<std::string> link_target_at(int folder, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Digest digest_of_text(std::string_view text) {
  Sha256 sha;
  sha.update(text.data(), text.size());
  return Digest{text.size(), sha.hex()};
}

// This thread's block for reading and writing, kept for the thread's life: a fresh block per file
// would cost a page fault per 4 KiB on every file, more than copying a small file itself.
char* block_buffer() {
  thread_local const std::unique_ptr<char[]> buffer(new char[kBlockBytes]);
  return buffer.get();
}

// The digest of the first `length` bytes of the file behind `fd`, read from its start (fewer when it
// is shorter; all of it by default).
Result<Digest> hash_from_start(int fd, std::uint64_t length = UINT64_MAX) {
  Sha256 sha;
  char* buffer = block_buffer();
  Digest out;
  while (out.bytes < length) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kBlockBytes, length - out.bytes));
    const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(out.bytes));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    sha.update(buffer, static_cast<size_t>(n));
    out.bytes += static_cast<uint64_t>(n);
  }
  out.hex = sha.hex();
  return out;
}

std::string temp_copy_name(const std::string& name) {
  return temp_copy_path(fs::path("/") / name).filename().string();
}

bool is_entry(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode); }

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
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(std::strerror(errno));
  return hash_from_start(file.get());
}

Result<Digest> hash_entry_at(int folder, const std::string& name) {
  UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) {
    if (errno != ELOOP) return fail(std::strerror(errno));
    auto target = link_target_at(folder, name);
    if (!target) return fail(std::strerror(errno));
    return digest_of_text(*target);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a file");
  return hash_from_start(file.get());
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

std::string free_copy_name_at(int folder, const std::string& name) {
  std::string stem = name;
  std::string ext;
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int i = 2; i <= 999; ++i) {
    std::string candidate = stem + " (" + std::to_string(i) + ")" + ext;
    if (!own_metadata_at(folder, candidate)) return candidate;
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return stem + "-" + std::to_string(ms < 0 ? 0 : ms) + ext;
}

std::string free_copy_name(const fs::path& folder, const std::string& name) {
  UniqueFd dir = open_folder(folder);
  return free_copy_name_at(dir ? dir.get() : AT_FDCWD, name);
}

SyncBatch::SyncBatch(int folder) {
  add(UniqueFd(::fcntl(folder, F_DUPFD_CLOEXEC, 0)));
  files_ = 0;
}

void SyncBatch::add(UniqueFd file) {
  ++files_;
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) return;
  const auto known = std::find_if(file_systems_.begin(), file_systems_.end(),
                                  [&](const auto& entry) { return entry.first == st.st_dev; });
  if (known == file_systems_.end()) file_systems_.emplace_back(st.st_dev, std::move(file));
}

Status SyncBatch::flush_files() {
  // One flush of each file system makes the batch's files, their names and folders durable together
  // (a flush per file would cost a disk round trip each).
  if (files_ == 0) return ok();
  for (const auto& [device, file] : file_systems_)
    if (::syncfs(file.get()) != 0) return labelled("flush copy", errno);
  files_ = 0;
  return ok();
}

Status SyncBatch::flush(Journal& journal) {
  QM_TRY_VOID(flush_files());
  return journal.sync();
}

namespace {

Result<Digest> copy_link_at(int src_folder, const std::string& src_name, const struct stat& st, int dst_folder,
                            const std::string& dst_name) {
  auto target = link_target_at(src_folder, src_name);
  if (!target) return labelled("open source", errno);
  const std::string tmp = temp_copy_name(dst_name);
  if (::unlinkat(dst_folder, tmp.c_str(), 0) != 0 && errno != ENOENT) return labelled("create copy", errno);
  if (::symlinkat(target->c_str(), dst_folder, tmp.c_str()) != 0) return labelled("create copy", errno);
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (::utimensat(dst_folder, tmp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return labelled("set mtime", errno);
  if (::renameat(dst_folder, tmp.c_str(), dst_folder, dst_name.c_str()) != 0) return labelled("place copy", errno);
  auto placed = link_target_at(dst_folder, dst_name);
  if (!placed) return labelled("verify copy", errno);
  if (*placed != *target) return fail("copy does not match the original");
  return digest_of_text(*target);
}

}  // namespace

Result<Digest> copy_entry_at(int src_folder, const std::string& src_name, int dst_folder, const std::string& dst_name,
                             UniqueFd* unflushed) {
  UniqueFd in(::openat(src_folder, src_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in && errno == ELOOP) {
    struct stat lst {};
    if (::fstatat(src_folder, src_name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) return labelled("stat source", errno);
    if (!S_ISLNK(lst.st_mode)) return labelled("open source", ELOOP);
    return copy_link_at(src_folder, src_name, lst, dst_folder, dst_name);
  }
  if (!in) return labelled("open source", errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return labelled("stat source", errno);
  // Judged by what was opened: anything but a regular file is not copied.
  if (!S_ISREG(st.st_mode)) return fail("source changed while copying");
  const uint64_t length = static_cast<uint64_t>(st.st_size);

  // A link found under the temporary name is not written through: the copy never touches a file
  // outside the destination it names.
  const std::string tmp = temp_copy_name(dst_name);
  UniqueFd out(::openat(dst_folder, tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out) return labelled("create copy", errno);
  Sha256 sha;
  char* buffer = block_buffer();
  uint64_t count = 0;
  for (;;) {
    const ssize_t n = read_some(in.get(), buffer, kBlockBytes);
    if (n < 0) return labelled("read source", errno);
    if (n == 0) break;
    sha.update(buffer, static_cast<size_t>(n));
    if (auto written = write_fully(out.get(), std::string_view(buffer, static_cast<size_t>(n))); !written)
      return fail("write copy: " + written.message());
    count += static_cast<uint64_t>(n);
  }
  if (unflushed) {
    // Start writing a large copy back now, so the batch's flush mostly waits for writes under way;
    // small ones are left for the flush to write together.
    if (count >= kBlockBytes) ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  } else if (::fsync(out.get()) != 0) {
    return labelled("flush copy", errno);
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return labelled("set mtime", errno);
  if (count != length) return fail("source changed while copying");

  if (::renameat(dst_folder, tmp.c_str(), dst_folder, dst_name.c_str()) != 0) return labelled("place copy", errno);
  // Read back from its start, and the name must now hold that very file.
  auto check = hash_from_start(out.get(), count);
  if (!check) return fail("verify copy: " + check.message());
  struct stat written {};
  const auto placed = own_metadata_at(dst_folder, dst_name);
  if (::fstat(out.get(), &written) != 0 || !placed || placed->st_ino != written.st_ino || placed->st_dev != written.st_dev)
    return fail("verify copy: the copy was replaced");
  const std::string digest = sha.hex();
  if (check->bytes != count || check->hex != digest) return fail("copy does not match the original");
  if (unflushed) {
    *unflushed = std::move(out);
  } else {
    if (::close(out.release()) != 0) return labelled("flush copy", errno);
    UniqueFd dir(::openat(dst_folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
  }
  return Digest{count, digest};
}

Result<Digest> copy_and_verify(const fs::path& src, const fs::path& dst) {
  const fs::path src_parent = src.has_parent_path() ? src.parent_path() : fs::path(".");
  const fs::path dst_parent = dst.has_parent_path() ? dst.parent_path() : fs::path(".");
  UniqueFd from = open_folder(src_parent);
  if (!from) return labelled("open source", errno);
  UniqueFd to = open_folder(dst_parent);
  if (!to) return labelled("create copy", errno);
  std::string dst_name = dst.filename().string();
  if (dst_name.empty()) dst_name = "file";
  return copy_entry_at(from.get(), src.filename().string(), to.get(), dst_name, nullptr);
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

Result<ParentFolder> make_parent_folders(Journal& journal, int to, const fs::path& rel) {
  // Noted before they exist, so that an undo after a crash finds them.
  return make_parent_beneath(to, rel, [&](const std::vector<fs::path>& missing) -> Status {
    std::vector<std::string> noted;
    for (const auto& dir : missing) noted.push_back(rel_path_text(dir));
    return journal.created_dirs(noted);
  });
}

Result<MoveFolders> open_move_folders(const Marker& marker, const FolderJudge& judge) {
  MoveFolders out;
  out.from = open_folder(marker.from);
  out.to = open_folder(marker.to);
  if (judge && (out.from || out.to)) {
    // A folder that did not open is judged by its name; nothing is done in it anyway.
    const auto where = [](const UniqueFd& fd, const std::string& named) {
      if (!fd) return fs::path(named);
      return real_path(fd.get()).value_or(fs::path(named));
    };
    QM_TRY_VOID(judge(where(out.from, marker.from), where(out.to, marker.to)));
  }
  return out;
}

namespace {

// Copies run on this many threads at most: enough to overlap hashing with the disk, few enough to
// leave the machine to the rest of the program.
constexpr std::size_t kCopyThreads = 4;
// Planned copies are handed to the workers in groups, after one sync of the journal that names
// their destinations (and, before it, one flush of the copies taken back since the last group). The
// first groups are small so the workers start early; later ones grow to this size.
constexpr std::size_t kFirstGroupFiles = 512;
constexpr std::size_t kGroupFiles = 4096;
constexpr std::uint64_t kGroupBytes = std::uint64_t{512} << 20;
// Planned items not yet taken back, and the folder descriptors they hold, are bounded.
constexpr std::size_t kWindowItems = 2 * kGroupFiles;
constexpr std::size_t kWindowFolders = 256;

// A folder beneath the old or the new folder, shared by the consecutive items that live in it.
struct SharedFolder {
  std::string rel;  // of the folder, "" for the root
  std::shared_ptr<UniqueFd> fd;
};

// One item between its planning and the moment it is taken back. The outcome of an item that is
// not copied is settled when it is planned.
struct PlannedItem {
  std::size_t index = 0;
  bool copies = false;
  std::shared_ptr<UniqueFd> src_folder;
  std::string src_name;
  std::shared_ptr<UniqueFd> dst_folder;
  std::string dst_name;
  struct stat src_meta {};
  std::size_t folders_held = 0;  // descriptors opened for this item alone
  // Written by the worker, read once `done`.
  std::optional<Result<Digest>> result;
  UniqueFd unflushed;
  bool done = false;
};

// A few threads that copy planned items; started on the first copy.
class CopyWorkers {
 public:
  ~CopyWorkers() { stop(); }

  void submit(PlannedItem* item) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(item);
      if (threads_.size() < kCopyThreads && threads_.size() < queue_.size() + busy_) {
        auto thread = spawn_thread({"qm-sync-copy"}, [this] { work(); });
        if (thread) threads_.push_back(std::move(thread).value());
      }
    }
    if (threads_.empty()) run_here();  // no thread could be started: copy on the caller's thread
    wake_.notify_one();
  }

  void wait(const PlannedItem& item) {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return item.done; });
  }

  // Copies not started yet end without copying; the running ones are waited for.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (PlannedItem* item : queue_) {
        item->result.emplace(fail("the move stopped"));
        item->done = true;
      }
      queue_.clear();
    }
    wake_.notify_all();
    finished_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  static void copy(PlannedItem& item) {
    try {
      item.result.emplace(copy_entry_at(item.src_folder->get(), item.src_name, item.dst_folder->get(), item.dst_name,
                                        &item.unflushed));
    } catch (const std::exception& e) {
      item.result.emplace(fail(std::string("copy: ") + e.what()));
    }
  }

  void finish(PlannedItem& item) {
    {
      std::lock_guard lock(mutex_);
      item.done = true;
    }
    finished_.notify_all();
  }

  void run_here() {
    for (;;) {
      PlannedItem* item = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        item = queue_.front();
        queue_.pop_front();
      }
      copy(*item);
      finish(*item);
    }
  }

  void work() {
    for (;;) {
      PlannedItem* item = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        item = queue_.front();
        queue_.pop_front();
        ++busy_;
      }
      copy(*item);
      {
        std::lock_guard lock(mutex_);
        --busy_;
      }
      finish(*item);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<PlannedItem*> queue_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<Thread> threads_;
};

// The copy stage over every item of a journal: planned in order on the caller's thread, copied by
// the workers, taken back in order.
class CopyRun {
 public:
  CopyRun(Journal& journal, int from, int to, const ProgressSink& progress)
      : journal_(journal), from_(from), to_(to), progress_(progress), batch_(to) {}

  Result<CopyReport> run() {
    Marker& marker = journal_.marker();
    for (std::size_t index = 0; index < marker.items.size(); ++index) {
      QM_TRY_VOID(plan(index));
      if (staged_.size() >= group_files_ || staged_bytes_ >= kGroupBytes) QM_TRY_VOID(release());
      while (planned_.size() > kWindowItems || folders_held_ > kWindowFolders) QM_TRY_VOID(take_back());
    }
    QM_TRY_VOID(drain());
    QM_TRY_VOID(journal_.write_noted());
    // The journal's last steps become durable with the next phase, which the caller writes.
    QM_TRY_VOID(batch_.flush_files());
    return report_;
  }

  // Ends the copies under way (after a failure, before the undo reads the journal).
  void stop() { workers_.stop(); }

 private:
  Status plan(std::size_t index) {
    MarkerItem& entry = journal_.marker().items[index];
    QM_TRY(fs::path rel, safe_rel_path(entry.item.rel));
    // An item whose destination an earlier copy still under way may write, or whose conflict is
    // settled by looking at other files of the new folder, waits for those copies.
    if (claimed_.count(rel_path_text(rel)) != 0) QM_TRY_VOID(drain());
    PlannedItem planned;
    planned.index = index;
    // The source's own entry, its folders reached without a link: anything else is missing.
    planned.src_folder = folder(from_, rel.parent_path(), src_cache_, planned.folders_held);
    const auto src_meta = *planned.src_folder ? own_metadata_at(planned.src_folder->get(), rel.filename().string())
                                              : std::nullopt;
    if (!src_meta || !is_entry(*src_meta)) {
      // Nothing on disk depends on this outcome, so the journal takes it with the next step.
      entry.outcome = ItemOutcome::missing;
      journal_.note_item(index);
      ++report_.missing;
      return settled(std::move(planned));
    }
    planned.src_meta = *src_meta;
    planned.src_name = rel.filename().string();
    planned.dst_folder = folder(to_, rel.parent_path(), dst_cache_, planned.folders_held);
    if (!*planned.dst_folder && errno != ENOENT) return labelled("create folder", errno);
    std::string dst_name = rel.filename().string();
    const auto dst_meta = [&] {
      return *planned.dst_folder ? own_metadata_at(planned.dst_folder->get(), dst_name) : std::nullopt;
    };
    if (dst_meta()) {
      if (entry.item.on_conflict == OnConflict::skip) {
        entry.outcome = ItemOutcome::skipped;
        ++report_.skipped;
        journal_.note_item(index);
        return settled(std::move(planned));
      }
      if (entry.item.on_conflict == OnConflict::keep_both) {
        // The free name is looked for among files on the disk: every copy under way lands first.
        QM_TRY_VOID(drain());
        auto source = hash_entry_at(planned.src_folder->get(), planned.src_name);
        if (!source) return fail("read source: " + source.message());
        auto existing = hash_entry_at(planned.dst_folder->get(), dst_name);
        if (existing && *existing == *source) {
          entry.outcome = ItemOutcome::identical;
          entry.dest_rel = rel_path_text(rel);
          entry.size = static_cast<uint64_t>(src_meta->st_size);
          entry.mtime = modified_time(*src_meta);
          entry.hash = source->hex;
          ++report_.identical;
          journal_.note_item(index);
          return settled(std::move(planned));
        }
        dst_name = free_copy_name_at(planned.dst_folder->get(), dst_name.empty() ? std::string("file") : dst_name);
        rel = rel.parent_path() / dst_name;
        report_.renamed.push_back(Renamed{entry.item.rel, rel_path_text(rel)});
      }
    }

    const bool existed = dst_meta().has_value();
    if (!*planned.dst_folder) {
      QM_TRY(ParentFolder place, make_parent_folders(journal_, to_, rel));
      planned.dst_folder = std::make_shared<UniqueFd>(std::move(place.folder));
      dst_cache_ = SharedFolder{rel_path_text(rel.parent_path()), planned.dst_folder};
      ++planned.folders_held;
    }
    planned.dst_name = dst_name;
    // The destination is named in the journal (and that synced) before a byte of it is written.
    entry.dest_rel = rel_path_text(rel);
    entry.created = !existed;
    journal_.note_item(index);
    claimed_.insert(*entry.dest_rel);
    planned.copies = true;
    staged_bytes_ += static_cast<std::uint64_t>(src_meta->st_size);
    folders_held_ += planned.folders_held;
    planned_.push_back(std::move(planned));
    staged_.push_back(&planned_.back());
    return ok();
  }

  Status settled(PlannedItem planned) {
    planned.done = true;
    folders_held_ += planned.folders_held;
    planned_.push_back(std::move(planned));
    return ok();
  }

  // The folder `rel` beneath `root`, shared with the previous item when it is the same one; an
  // invalid descriptor (errno set) when it cannot be opened.
  static std::shared_ptr<UniqueFd> folder(int root, const fs::path& rel, SharedFolder& cache, std::size_t& opened) {
    const std::string text = rel_path_text(rel);
    if (cache.fd && *cache.fd && cache.rel == text) return cache.fd;
    UniqueFd opened_fd = open_beneath(root, rel, O_PATH | O_DIRECTORY);
    if (!opened_fd) {
      const int err = errno;
      auto none = std::make_shared<UniqueFd>();
      errno = err;
      return none;
    }
    auto fd = std::make_shared<UniqueFd>(std::move(opened_fd));
    cache = SharedFolder{text, fd};
    ++opened;
    return fd;
  }

  // Names the staged copies' destinations durably in the journal, then hands them to the workers.
  // The journal's sync also takes the "copied" steps written since the last one, so the copies they
  // name are flushed first.
  Status release() {
    if (staged_.empty()) return ok();
    QM_TRY_VOID(journal_.write_noted());
    QM_TRY_VOID(batch_.flush(journal_));
    for (PlannedItem* item : staged_) workers_.submit(item);
    staged_.clear();
    staged_bytes_ = 0;
    group_files_ = std::min(kGroupFiles, group_files_ * 4);
    return ok();
  }

  // Takes back the oldest planned item: its outcome in the journal and the report, its progress.
  Status take_back() {
    PlannedItem& item = planned_.front();
    if (!staged_.empty() && staged_.front() == &item) QM_TRY_VOID(release());
    workers_.wait(item);
    MarkerItem& entry = journal_.marker().items[item.index];
    folders_held_ -= item.folders_held;
    ++done_;
    if (item.copies) {
      claimed_.erase(entry.dest_rel.value_or(""));
      if (!*item.result) return item.result->error();
      const Digest& copied = item.result->value();
      entry.outcome = ItemOutcome::copied;
      entry.size = static_cast<uint64_t>(item.src_meta.st_size);
      entry.mtime = modified_time(item.src_meta);
      entry.hash = copied.hex;
      ++report_.copied;
      if (S_ISREG(item.src_meta.st_mode)) {
        entry.size = copied.bytes;
        report_.bytes += copied.bytes;
      }
      batch_.add(std::move(item.unflushed));
      // Written at once (a killed process keeps it; an undo then leaves an edited copy alone), made
      // durable only after the copy's flush.
      journal_.note_item(item.index);
      QM_TRY_VOID(journal_.write_noted());
    }
    if (progress_) (void)progress_(Progress{done_, journal_.marker().items.size(), report_.bytes, entry.item.rel});
    planned_.pop_front();
    return ok();
  }

  Status drain() {
    QM_TRY_VOID(release());
    while (!planned_.empty()) QM_TRY_VOID(take_back());
    return ok();
  }

  Journal& journal_;
  int from_;
  int to_;
  const ProgressSink& progress_;
  CopyReport report_;
  SyncBatch batch_;
  std::deque<PlannedItem> planned_;  // in order; stable addresses for the workers
  std::vector<PlannedItem*> staged_;  // planned copies not handed to the workers yet
  std::uint64_t staged_bytes_ = 0;
  std::size_t group_files_ = kFirstGroupFiles;
  std::unordered_set<std::string> claimed_;  // destinations of copies not taken back yet
  std::size_t folders_held_ = 0;
  std::uint64_t done_ = 0;
  SharedFolder src_cache_;
  SharedFolder dst_cache_;
  CopyWorkers workers_;  // last: ends (and stops its threads) before the items they copy
};

}  // namespace

Result<CopyReport> copy_items(Journal& journal, int from, int to, const ProgressSink& progress) {
  CopyRun run(journal, from, to, progress);
  auto report = run.run();
  if (!report) run.stop();
  return report;
}

Result<CopyReport> migrate_copy(const fs::path& journal_dir, const CopyRequest& request, const ProgressSink& progress,
                                const FolderJudge& judge) {
  QM_TRY(auto existing, read_marker(journal_dir, request.project_id));
  if (existing) return fail(std::string(kUnfinished));
  BusyProject busy(request.project_id);
  if (!busy.taken()) return fail(std::string(kUnfinished));
  QM_TRY_VOID(check_move_folders(request.from, request.to));
  for (const auto& item : request.items) QM_TRY_VOID(safe_rel_path(item.rel));
  for (const auto& dir : request.prune_dirs) QM_TRY_VOID(safe_rel_path(dir));

  // Opened once and judged by where they really are; every later step goes through these.
  UniqueFd from = open_folder(request.from);
  if (!from) return labelled("old folder", errno);
  UniqueFd to = open_folder(request.to);
  if (!to) return fail("the new folder is not available");
  if (judge) {
    auto from_real = real_path(from.get());
    auto to_real = real_path(to.get());
    if (!from_real) return fail("old folder: no longer there");
    if (!to_real) return fail("the new folder is not available");
    if (*from_real == *to_real) return fail("the folders are the same");
    QM_TRY_VOID(judge(*from_real, *to_real));
  }

  QM_TRY(Journal journal, Journal::start(journal_dir, new_marker(request)));
  auto report = copy_items(journal, from.get(), to.get(), progress);
  if (!report) {
    // The journal in memory holds every step taken, even one whose write failed.
    auto undone = undo_move(journal_dir, journal.marker(), to.get());
    if (undone) return report.error();
    return fail(report.message() + " (and undoing it failed: " + undone.message() + ")");
  }
  if (auto written = journal.phase(MovePhase::copied); !written) {
    (void)undo_move(journal_dir, journal.marker(), to.get());
    return written.error();
  }
  return report;
}

Status undo_move(const fs::path& journal_dir, const Marker& marker, int to_folder) {
  if (marker.phase == MovePhase::removing)
    return fail("old copies are already being removed; the move can only be finished");
  UniqueFd opened;
  if (to_folder < 0) {
    opened = open_folder(marker.to);
    // A new folder that is gone holds nothing of the move any more.
    if (!opened && errno != ENOENT && errno != ENOTDIR) return labelled("undo copy", errno);
    to_folder = opened.get();
  }
  const int to = to_folder;
  for (const auto& entry : marker.items) {
    if (to < 0 || !entry.dest_rel) continue;
    auto rel = safe_rel_path(*entry.dest_rel);
    if (!rel) continue;
    // Beneath the new folder, links never followed: what lies past a link is not the move's.
    ParentFolder at = open_parent_beneath(to, *rel);
    if (!at.folder) continue;
    ::unlinkat(at.folder.get(), temp_copy_name(at.name).c_str(), 0);
    if (!entry.created) continue;
    bool remove = false;
    if (entry.outcome == ItemOutcome::pending) {
      remove = true;
    } else if (entry.outcome == ItemOutcome::copied && entry.hash) {
      // Only a copy that still holds what was copied: an edit made in the new folder stays.
      auto now = hash_entry_at(at.folder.get(), at.name);
      remove = now && now->hex == *entry.hash;
    }
    if (remove && ::unlinkat(at.folder.get(), at.name.c_str(), 0) != 0 && errno != ENOENT)
      return labelled("undo copy", errno);
  }
  for (auto it = marker.created_dirs.rbegin(); to >= 0 && it != marker.created_dirs.rend(); ++it) {
    auto rel = safe_rel_path(*it);
    if (!rel) continue;
    ParentFolder at = open_parent_beneath(to, *rel);
    if (at.folder) ::unlinkat(at.folder.get(), at.name.c_str(), AT_REMOVEDIR);  // only when empty
  }
  return remove_marker(journal_dir, marker.project_id);
}

Status rollback_move(const fs::path& journal_dir, std::string_view project_id, const FolderJudge& judge) {
  QM_TRY(auto marker, read_marker(journal_dir, project_id));
  if (!marker) return ok();
  if (marker->phase == MovePhase::removing || !judge) return undo_move(journal_dir, *marker);
  QM_TRY(MoveFolders folders, open_move_folders(*marker, judge));
  if (!folders.to) return undo_move(journal_dir, *marker);
  return undo_move(journal_dir, *marker, folders.to.get());
}

}  // namespace qm::folder_sync
