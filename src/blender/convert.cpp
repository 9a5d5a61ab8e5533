/*
 * Converts a scene or cache to GLB by running Blender in the background on files in a private
 * temporary folder. The input and a Python script are written first, then Blender runs under a
 * time limit with both output streams going to a log. Success needs exit code zero and a non-empty
 * output file within the size limit; otherwise the log supplies the message. The folder is removed
 * on every way out.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "blender/blender.h"
#include "blender/internal.h"
#include "core/atomic_file.h"
#include "job_process/fd.h"
#include "job_process/files.h"
#include "job_process/progress.h"
#include "job_process/spawn.h"
#include "job_process/text.h"
#include "job_process/utf8.h"

namespace qm::blender {

namespace jp = job_process;
using namespace std::chrono;

namespace {

constexpr std::array<std::string_view, 5> kCacheKinds = {"abc", "usd", "usda", "usdc", "usdz"};
constexpr size_t kLogLines = 8;

std::string os_error() { return std::strerror(errno); }

ConvertError other(std::string message) { return {ConvertError::Kind::other, std::move(message)}; }

// The work folder of one conversion, removed with its content when the conversion ends.
struct WorkFolder {
  // Stays empty until the folder has been created, so a failed start removes nothing. Copying is
  // barred because two owners would each delete the same folder.
  fs::path path;
  WorkFolder() = default;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    if (path.empty()) return;
    std::error_code ec;
    // The error code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
};

Result<std::string> read_fd(int fd) {
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal may interrupt the read before any data arrives; that is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error());
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

// Valid UTF-8 only; anything else reads as empty. However much Blender wrote, only the log's first
// and last megabyte are read: the lines the message is taken from.
std::string read_log(const fs::path& log) {
  std::string bytes = jp::read_log_ends(log);
  if (jp::decode_lossy(bytes) != bytes) return {};
  return bytes;
}

}  // namespace

std::optional<SourceKind> source_kind(std::string_view header) {
  // The outer optional is filled and the inner one empty: a known kind that has no cache
  // extension. The nullopt at the end leaves the outer one empty instead.
  if (header == "blend") return SourceKind();
  for (auto kind : kCacheKinds)
    if (header == kind) return SourceKind(std::string(kind));
  return std::nullopt;
}

std::string ConvertError::text() const {
  switch (kind) {
    case Kind::no_start: return "could not start Blender: " + message;
    case Kind::too_slow: return "Blender took too long and was stopped";
    case Kind::not_converted: return "Blender could not convert the file: " + message;
    case Kind::too_large: return "the converted file is too large";
    case Kind::other: break;
  }
  return message;
}

std::string conversion_failure_message(std::string_view log_bytes) {
  std::string_view rest = log_bytes;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The first marked line wins over everything else in the log, wherever it stands.
    if (line.starts_with(jp::kErrorMarker)) return std::string(jp::trim_space(line.substr(jp::kErrorMarker.size())));
  }
  const auto lines = jp::collect_lines(log_bytes);
  std::string message;
  // With 11 lines this starts at index 3 and keeps 3 to 10; with 8 or fewer it starts at 0, which
  // also avoids an unsigned subtraction below zero.
  for (size_t i = lines.size() > kLogLines ? lines.size() - kLogLines : 0; i < lines.size(); ++i) {
    if (!message.empty()) message += '\n';
    message += lines[i];
  }
  return message;
}

ConvertResult blender_convert_file(const fs::path& blender, std::string_view bytes,
                                   const std::optional<std::string>& cache_ext, milliseconds limit,
                                   std::uint64_t max_bytes) {
  auto failed = [](ConvertError e) { return ConvertResult{std::nullopt, std::move(e)}; };
  WorkFolder work;
  const fs::path folder = fs::temp_directory_path() /
                          ("quillmoor-blender-" + std::to_string(::getpid()) + "-" + std::to_string(nanos_since_epoch()));
  // mkdir fails on an existing name, so the folder is new and ours, and mode 0700 keeps other
  // users out. Only then is it handed to the work folder for removal.
  if (::mkdir(folder.c_str(), 0700) != 0) return failed(other(os_error()));
  work.path = folder;

  // The extension tells the kinds apart: a "usdz" cache becomes in.usdz, a scene in.blend.
  const fs::path input = folder / ("in." + cache_ext.value_or("blend"));
  const fs::path program = folder / "convert.py";
  const fs::path output = folder / "out.glb";
  const fs::path log = folder / "log.txt";
  if (Status s = jp::write_new_file(input, bytes); !s) return failed(other(s.message()));
  if (Status s = jp::write_new_file(program, cache_ext ? cache_bake_script() : scene_export_script()); !s)
    return failed(other(s.message()));
  // One descriptor in append mode for both streams, so their lines interleave instead of
  // overwriting each other.
  jp::UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
  if (!log_fd) return failed(other(os_error()));

  jp::SpawnOptions options;
  options.program = blender;
  // Blender handles its arguments in order. A scene is named before the script so that it is
  // loaded when the script runs; a cache is not a scene, so its path goes after "--", where
  // Blender leaves arguments to the script.
  if (cache_ext)
    options.args = {"-b", "--factory-startup", "--disable-autoexec", "--python", program.native(), "--",
                    input.native(), output.native()};
  else
    options.args = {"-b", "--factory-startup", "--disable-autoexec", input.native(), "--python", program.native(), "--",
                    output.native()};
  options.environment = jp::environment_with({});
  options.stdout_stream = jp::Stdio::from_fd(log_fd.get());
  options.stderr_stream = jp::Stdio::from_fd(log_fd.get());
  const auto started = steady_clock::now();
  auto child = jp::spawn_child(options);
  // The child has its own copy of the descriptor by now, so ours can close whether or not the
  // start succeeded.
  log_fd.reset();
  if (!child) return failed({ConvertError::Kind::no_start, child.message()});

  auto code = wait_bounded(*child, started, limit);
  if (!code) return failed(other(code.message()));
  // The outer result holds a system error, the inner optional is empty on a timeout, and only past
  // both is there an exit code.
  if (!*code) return failed({ConvertError::Kind::too_slow, {}});

  struct stat st {};
  const bool have_output = ::stat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  if (**code != 0 || !have_output)
    return failed({ConvertError::Kind::not_converted, conversion_failure_message(read_log(log))});
  // Checked before reading, so an oversized file is never loaded into memory.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return failed({ConvertError::Kind::too_large, {}});

  jp::UniqueFd out(::open(output.c_str(), O_RDONLY | O_CLOEXEC));
  if (!out) return failed(other(os_error()));
  auto glb = read_fd(out.get());
  if (!glb) return failed(other(glb.message()));
  // The file may have grown after the size check (a straggling child); the limit still holds.
  if (glb->size() > max_bytes) return failed({ConvertError::Kind::too_large, {}});
  return {std::move(*glb), std::nullopt};
}

}  // namespace qm::blender
