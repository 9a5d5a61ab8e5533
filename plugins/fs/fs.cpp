/*
 * Serves the page's file commands: whole-file reads and writes, open files used through ids, and
 * folder and metadata operations. handle() checks the call on the calling thread, then hands the
 * work to a shared task pool, where run() carries it out and settles the call. Paths go through
 * resolve_path() and then to helpers that take a Judge, which asks the application's file scope
 * whether a path is allowed. Opened files live in the application's resources under the calling
 * window, and later commands find them by id and lock them while they work.
 */
#include "plugins/fs/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "core/atomic_file.h"
#include "core/task_pool.h"
#include "file_scope/files.h"
#include "file_scope/scope.h"
#include "permissions/path_scope.h"
#include "plugins/call_args/call_args.h"
#include "plugins/fs/judged.h"
#include "shell/app.h"

namespace qm::plugins::fs {

namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

// The page's open file.
class FileHandle : public shell::Resource {
 public:
  static constexpr std::string_view kKind = "file";
  explicit FileHandle(Fd fd) : fd_(std::move(fd)) {}
  std::string_view kind() const override { return kKind; }
  // Waits for an operation in progress, then replaces the descriptor with an empty one. A worker
  // that found the handle earlier but locks it later sees fd() as -1, so fd() has to be checked
  // after locking.
  void close() override {
    std::lock_guard lock(mutex);
    fd_ = Fd();
  }
  // -1 once closed.
  int fd() const { return fd_.get(); }
  std::mutex mutex;  // one operation at a time on the descriptor

 private:
  Fd fd_;
};

// The base folders as the page's script numbers them.
const char* base_folder_name(uint64_t n) {
  // The position is the number, so entries must keep their order: 6 is DOCUMENT and 21 is HOME. 0
  // has no folder and 24 or more lies past the end; both give null.
  static const char* const kNames[] = {nullptr,       "AUDIO",     "CACHE",   "CONFIG",     "DATA",     "LOCALDATA",
                                       "DOCUMENT",    "DOWNLOAD",  "PICTURE", "PUBLIC",     "VIDEO",    "RESOURCE",
                                       "TEMP",        "APPCONFIG", "APPDATA", "APPLOCALDATA", "APPCACHE", "APPLOG",
                                       "DESKTOP",     "EXE",       "FONT",    "HOME",       "RUNTIME",  "TEMPLATE"};
  return n < std::size(kNames) ? kNames[n] : nullptr;
}

json options_of(const json& args, std::string_view key = "options") {
  auto it = args.find(std::string(key));
  return it != args.end() && it->is_object() ? *it : json::object();
}

// Builds an absolute path from a plain path or a file URL, placed under a base folder when the
// options name one; whether it may be used is left to the judge. With base 21 and HOME at /home/u,
// notes/a.txt becomes /home/u/notes/a.txt.
Result<stdfs::path> resolve_path(const json& args, std::string_view key, const json& options,
                                 std::string_view base_key = "baseDir") {
  QM_TRY(auto text, string_arg(args, key));
  stdfs::path path;
  if (text.starts_with("file:")) {
    auto local = file_scope::path_from_file_url(text);
    if (!local) return fail("not a local file URL: " + text);
    path = *local;
  } else {
    path = text;
  }
  if (auto base = options.find(std::string(base_key)); base != options.end() && !base->is_null()) {
    const char* name = base->is_number_unsigned() ? base_folder_name(base->get<uint64_t>()) : nullptr;
    if (!name) return fail("unknown base folder " + base->dump());
    const auto folders = permissions::base_folders_from_environment();
    auto folder = folders.find(name);
    if (folder == folders.end()) return fail(std::string("the base folder $") + name + " is not known here");
    // Joining keeps an absolute `path` as it is, so a base folder changes relative paths alone.
    path = folder->second / path;
  }
  if (!path.is_absolute()) return fail("the path must be absolute or have a base folder: " + text);
  return path;
}

json file_info(const struct stat& st) {
  // Whole milliseconds since the epoch: 5 s and 250,000,000 ns give 5250.
  auto ms = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000; };
  return {{"isFile", S_ISREG(st.st_mode)},
          {"isDirectory", S_ISDIR(st.st_mode)},
          {"isSymlink", S_ISLNK(st.st_mode)},
          {"size", static_cast<uint64_t>(st.st_size)},
          {"mtime", ms(st.st_mtim)},
          {"atime", ms(st.st_atim)},
          {"birthtime", nullptr},
          {"readonly", (st.st_mode & 0222) == 0},
          {"fileAttributes", nullptr},
          {"dev", static_cast<uint64_t>(st.st_dev)},
          {"ino", static_cast<uint64_t>(st.st_ino)},
          {"mode", static_cast<uint64_t>(st.st_mode)},
          {"nlink", static_cast<uint64_t>(st.st_nlink)},
          {"uid", static_cast<uint64_t>(st.st_uid)},
          {"gid", static_cast<uint64_t>(st.st_gid)},
          {"rdev", static_cast<uint64_t>(st.st_rdev)},
          {"blksize", static_cast<uint64_t>(st.st_blksize)},
          {"blocks", static_cast<uint64_t>(st.st_blocks)}};
}

// `mode` arrives holding the command's defaults, and the options given replace them one by one.
Result<OpenMode> open_mode(const json& options, OpenMode mode) {
  auto flag = [&](const char* key, bool& field) -> Status {
    QM_TRY(auto v, bool_arg(options, key, field));
    field = v;
    return ok();
  };
  QM_TRY_VOID(flag("read", mode.read));
  QM_TRY_VOID(flag("write", mode.write));
  QM_TRY_VOID(flag("append", mode.append));
  QM_TRY_VOID(flag("truncate", mode.truncate));
  QM_TRY_VOID(flag("create", mode.create));
  QM_TRY_VOID(flag("createNew", mode.create_new));
  // These follow the flags, so `append` gives write access even beside an explicit `write: false`,
  // and `createNew` implies `create`. The check at the end relies on both.
  if (mode.append) mode.write = true;
  if (mode.create_new) mode.create = true;
  if (auto m = options.find("mode"); m != options.end() && !m->is_null()) {
    if (!m->is_number_unsigned() || m->get<uint64_t>() > 07777) return fail("option `mode` must be a file mode");
    mode.mode = static_cast<mode_t>(m->get<uint64_t>());
  }
  if ((mode.create || mode.truncate) && !mode.write) return fail("creating or truncating a file needs write access");
  return mode;
}

Status write_all(int fd, std::string_view bytes) { return write_fully(fd, bytes); }

// Holds a file-scope plugin that gets setup() passed on to it; the commands are handled by this
// class itself.
class FsPlugin : public shell::Plugin {
 public:
  explicit FsPlugin(permissions::Scope global) : scope_part_(file_scope::make_fs_plugin(std::move(global))) {}
  std::string name() const override { return std::string(kPluginName); }

  Status setup(shell::App& app, const nlohmann::json& settings) override {
    return scope_part_->setup(app, settings);
  }

  bool handle(std::string_view command, shell::Invoke& call) override {
    // run() and json_command() need a branch for each name here except rename: a name without one
    // would reach the last part of json_command() and be treated as a rename.
    static const std::vector<std::string_view> kCommands = {
        "read_file", "read_text_file", "write_file", "write_text_file", "open", "read", "write", "seek",
        "fstat",     "stat",           "exists",     "mkdir",           "read_dir", "remove", "rename", "create"};
    if (std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end()) return false;
    auto args = call_args(call);
    if (!args) {
      call.resolver().reject(args.message());
      return true;
    }
    const bool takes_bytes = command == "write_file" || command == "write_text_file" || command == "write";
    if (takes_bytes && !call.is_raw()) {
      call.resolver().reject("the bytes must be sent as the request body");
      return true;
    }
    std::string body = takes_bytes ? std::move(std::get<shell::RawPayload>(call.payload()).bytes) : std::string();
    file_scope::FsScope* scope = file_scope::scope_of(call.app());
    // Without a scope nothing is allowed. The scope is asked on the worker thread, so it must
    // still be alive then.
    Judge judge = [scope](const stdfs::path& p) { return scope && scope->is_allowed(p); };
    // The task may run after handle() has returned, so what it needs is moved or copied into it.
    // `this` and `app` are not copied and must outlive the task. The window label goes along
    // because handles are looked up per window.
    TaskPool::shared().submit([this, &app = call.app(), window = call.caller().window_label, cmd = std::string(command),
                               args = std::move(*args), body = std::move(body), judge = std::move(judge),
                               resolver = std::make_shared<shell::Resolver>(std::move(call.resolver()))]() mutable {
      run(app, window, cmd, args, body, judge, *resolver);
    });
    return true;
  }

 private:
  Result<std::shared_ptr<FileHandle>> handle_of(shell::App& app, const std::string& window, const json& args) {
    QM_TRY(auto rid, u64_arg(args, "rid"));
    // Refused before the cast, since 4294967296 cut to 32 bits would turn into 0, a different id.
    if (rid > UINT32_MAX) return fail("resource id " + std::to_string(rid) + " is invalid");
    return app.resources().get_as<FileHandle>(window, static_cast<shell::ResourceId>(rid));
  }

  void run(shell::App& app, const std::string& window, const std::string& cmd, const json& args,
           const std::string& body, const Judge& judge, shell::Resolver& resolver) {
    if (cmd == "read_file" || cmd == "read_text_file") {
      auto bytes = read_file(args, judge);
      if (bytes) {
        resolver.resolve_raw(std::move(*bytes));
      } else {
        resolver.reject(bytes.message());
      }
      return;
    }
    if (cmd == "read") {
      auto bytes = read_handle(app, window, args);
      if (bytes) {
        resolver.resolve_raw(std::move(*bytes));
      } else {
        resolver.reject(bytes.message());
      }
      return;
    }
    answer(resolver, json_command(app, window, cmd, args, body, judge));
  }

  Result<std::string> read_file(const json& args, const Judge& judge) {
    const json options = options_of(args);
    QM_TRY(auto path, resolve_path(args, "path", options));
    // The options serve the base folder alone here; the file is opened with the default mode
    // whatever flags the page sends.
    QM_TRY(auto fd, open_judged(path, OpenMode{}, judge));
    return read_all(fd.get(), kMaxReadBytes);
  }

  Result<std::string> read_handle(shell::App& app, const std::string& window, const json& args) {
    QM_TRY(auto handle, handle_of(app, window, args));
    QM_TRY(auto len, u64_arg(args, "len"));
    if (len > kMaxReadBytes)
      return fail("a read of " + std::to_string(len) + " bytes is too large (at most " + std::to_string(kMaxReadBytes) + ")");
    std::lock_guard lock(handle->mutex);
    if (handle->fd() < 0) return fail("the file is closed");
    std::string out(static_cast<size_t>(len), '\0');
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(handle->fd(), out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::string("cannot read the file: ") + std::strerror(errno));
      // End of file ends the read early: asking for 100 bytes with 30 left returns 30, and an
      // empty result for a non-zero `len` means the end was reached.
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }

  Result<json> add_handle(shell::App& app, const std::string& window, Fd fd) {
    // The handle takes over the descriptor, and the limit is per window. The page passes the
    // returned id back as `rid`.
    QM_TRY(auto rid, app.resources().add_within(window, std::make_shared<FileHandle>(std::move(fd)), kMaxOpenFilesPerWindow));
    return json(rid);
  }

  Result<json> json_command(shell::App& app, const std::string& window, const std::string& cmd, const json& args,
                            const std::string& body, const Judge& judge) {
    const json options = options_of(args);
    if (cmd == "write_file" || cmd == "write_text_file") {
      QM_TRY(auto path, resolve_path(args, "path", options));
      OpenMode defaults;
      defaults.read = false;
      defaults.write = true;
      defaults.create = true;
      QM_TRY(auto mode, open_mode(options, defaults));
      // Whatever the options say, the file is not opened for reading, and it is emptied unless
      // appending: writing "ab" over "xyz" leaves "ab", or "xyzab" with `append`.
      mode.read = false;
      mode.truncate = !mode.append;
      QM_TRY(auto fd, open_judged(path, mode, judge));
      QM_TRY_VOID(write_all(fd.get(), body));
      return json(nullptr);
    }
    if (cmd == "open" || cmd == "create") {
      QM_TRY(auto path, resolve_path(args, "path", options));
      OpenMode defaults;
      if (cmd == "create") {
        defaults.write = true;
        defaults.create = true;
        defaults.truncate = true;
      }
      // `create` has a fixed mode and takes just the base folder from the options; `open` lets
      // them change the defaults.
      QM_TRY(auto mode, cmd == "create" ? Result<OpenMode>(defaults) : open_mode(options, defaults));
      if (!mode.read && !mode.write) return fail("open the file for reading, writing or both");
      QM_TRY(auto fd, open_judged(path, mode, judge));
      return add_handle(app, window, std::move(fd));
    }
    if (cmd == "write" || cmd == "seek" || cmd == "fstat") {
      QM_TRY(auto handle, handle_of(app, window, args));
      // Held to the end of the command, so that reads, writes and seeks on one handle do not mix
      // their use of its shared position.
      std::lock_guard lock(handle->mutex);
      if (handle->fd() < 0) return fail("the file is closed");
      if (cmd == "write") {
        QM_TRY_VOID(write_all(handle->fd(), body));
        return json(body.size());
      }
      if (cmd == "seek") {
        QM_TRY(auto offset, i64_arg(args, "offset"));
        QM_TRY(auto whence, u64_arg(args, "whence"));
        if (whence > 2) return fail("argument `whence` must be 0 (start), 1 (current) or 2 (end)");
        // The answer is the new position from the start: offset -10 with `whence` 2 in a 100-byte
        // file gives 90.
        const off_t at = ::lseek(handle->fd(), static_cast<off_t>(offset),
                                 whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
        if (at < 0) return fail(std::string("cannot seek: ") + std::strerror(errno));
        return json(static_cast<uint64_t>(at));
      }
      struct stat st {};
      if (::fstat(handle->fd(), &st) != 0) return fail(std::string("cannot read the file's details: ") + std::strerror(errno));
      return file_info(st);
    }
    if (cmd == "stat" || cmd == "exists") {
      QM_TRY(auto path, resolve_path(args, "path", options));
      QM_TRY(auto st, stat_judged(path, judge));
      // A missing file is an empty optional, which `exists` reports as false; a failure of
      // stat_judged() has already ended the command with an error.
      if (cmd == "exists") return json(st.has_value());
      if (!st) return fail("no such file or folder: " + path.string());
      return file_info(*st);
    }
    if (cmd == "read_dir") {
      QM_TRY(auto path, resolve_path(args, "path", options));
      QM_TRY(auto entries, read_dir_judged(path, judge));
      json out = json::array();
      for (const auto& e : entries)
        out.push_back({{"name", e.name}, {"isDirectory", e.is_directory}, {"isFile", e.is_file}, {"isSymlink", e.is_symlink}});
      return out;
    }
    if (cmd == "mkdir") {
      QM_TRY(auto path, resolve_path(args, "path", options));
      QM_TRY(auto recursive, bool_arg(options, "recursive", false));
      // Stays in force when `mode` is missing or not usable; open_mode() fails on an unusable one
      // instead.
      mode_t mode = 0755;
      if (auto m = options.find("mode"); m != options.end() && m->is_number_unsigned() && m->get<uint64_t>() <= 07777)
        mode = static_cast<mode_t>(m->get<uint64_t>());
      QM_TRY_VOID(mkdir_judged(path, recursive, mode, judge));
      return json(nullptr);
    }
    if (cmd == "remove") {
      QM_TRY(auto path, resolve_path(args, "path", options));
      QM_TRY(auto recursive, bool_arg(options, "recursive", false));
      QM_TRY_VOID(remove_judged(path, recursive, judge));
      return json(nullptr);
    }
    // rename
    QM_TRY(auto from, resolve_path(args, "oldPath", options, "oldPathBaseDir"));
    // Each side has its own base folder option, so a rename can go from one base folder to
    // another.
    QM_TRY(auto to, resolve_path(args, "newPath", options, "newPathBaseDir"));
    QM_TRY_VOID(rename_judged(from, to, judge));
    return json(nullptr);
  }

  std::unique_ptr<shell::Plugin> scope_part_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin(permissions::Scope global) { return std::make_unique<FsPlugin>(std::move(global)); }

}  // namespace qm::plugins::fs
