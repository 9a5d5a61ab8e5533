/*
 * Starts child processes with a deadline, reads their standard output and turns it into records.
 * run_with_time_limit carries both probe_interpreter, which runs probe_script and parses the
 * marked line it prints, and nvidia_probe, which runs nvidia-smi twice and hands both texts to
 * parse_nvidia. scan_interpreters sits on top: it merges added and discovered paths, probes them
 * in batches of threads beside one GPU thread, and assembles the report on the calling thread once
 * all have joined. Failures travel as values, so a broken interpreter costs only its own entry.
 */
#include "python_env/probe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include "job_process/progress.h"
#include "job_process/text.h"
#include "job_process/utf8.h"

namespace qm::python_env {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_message(int error) { return std::generic_category().message(error); }

// Appends what is readable now; false once the pipe is at its end (or broken).
bool read_some(int fd, std::string& captured, bool& open) {
  char buffer[16384];
  // The loop reads until the pipe is empty, so the descriptor must be non-blocking; on a blocking
  // one the read would wait here and the caller's deadline would not be checked.
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // Reading goes on after the cap is reached, so the child never stalls on a full pipe. With
      // 262000 bytes captured, a read of 16384 adds only the 144 that still fit.
      size_t room = kMaxCapturedOutput - std::min(kMaxCapturedOutput, captured.size());
      captured.append(buffer, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // End of file and real errors both land here; clearing open makes the caller stop polling this
    // descriptor.
    open = false;
    return false;
  }
}

// Removes the probe's work folder on every way out; failures are ignored.
class WorkFolder {
 public:
  // Takes over a folder that the caller has already created.
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  ~WorkFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would delete the folder while the other object still uses it.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Tells apart the work folders of probes running at the same time in this process; the process id
// in the name separates processes.
std::atomic<std::uint64_t> probe_counter{0};

// One optional "+" then decimal digits, within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a following 5 still fits and
    // gives the 64-bit maximum, while a 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Empty parts are kept so that positions stay meaningful: "a,,b" gives "a", "" and "b". The parts
// are views, so the text behind line must outlive them.
std::vector<std::string_view> split_trimmed(std::string_view line, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(separator, start);
    parts.push_back(job_process::trim_space(line.substr(start, end == std::string_view::npos ? line.npos : end - start)));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// An exception that leaves a thread's function ends the whole process, so the scan's threads run
// their work through this and get an empty optional instead.
template <typename F>
auto guarded_call(F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

TimedRun run_with_time_limit(job_process::SpawnOptions command, std::chrono::milliseconds limit) {
  // With the null device as input, a program that tries to read gets end of file at once instead
  // of waiting for the user.
  command.stdin_stream = job_process::Stdio::null_device();
  command.stderr_stream = job_process::Stdio::null_device();
  command.stdout_stream = job_process::Stdio::pipe();
  if (command.environment.empty()) command.environment = job_process::environment_with({});
  auto started = job_process::spawn_child(command);
  if (!started) return Failed{started.message()};
  job_process::ChildProcess child = std::move(started).value();
  // The steady clock keeps the limit right when the system time is changed.
  const auto deadline = Clock::now() + limit;

  int out_fd = child.stdout_pipe.get();
  ::fcntl(out_fd, F_SETFL, ::fcntl(out_fd, F_GETFL) | O_NONBLOCK);
  std::string captured;
  bool pipe_open = true;
  bool exited = false;
  while (!exited) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The remaining time is cut to whole milliseconds, so less than one millisecond counts as
    // expired.
    if (left.count() <= 0) break;
    // The pidfd becomes readable when the child ends. Once the pipe is closed its slot holds -1,
    // which poll ignores; otherwise the hung-up pipe would wake every poll immediately.
    pollfd fds[2] = {{child.pidfd(), POLLIN, 0}, {pipe_open ? out_fd : -1, POLLIN, 0}};
    // Waiting at most a second at a time keeps the value within int for any limit; the loop then
    // works out the remaining time again.
    int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Saved first because kill and wait_child may overwrite errno.
      int error = errno;
      ::kill(-static_cast<pid_t>(child.pid()), SIGKILL);
      (void)job_process::wait_child(child);
      return Failed{os_message(error)};
    }
    // Any event counts, not just POLLIN, because a closed pipe may report only POLLHUP. Draining
    // during the wait also lets a child write more than the pipe can hold.
    if (pipe_open && fds[1].revents != 0) read_some(out_fd, captured, pipe_open);
    // Only the child's end finishes the loop. A closed pipe does not, since a program may close
    // its output and keep running.
    if (fds[0].revents != 0) exited = true;
  }

  if (!exited) {
    // The child leads its own process group; take the whole group so nothing it started lingers.
    ::kill(-static_cast<pid_t>(child.pid()), SIGKILL);
    (void)job_process::wait_child(child);
    // Output captured before the deadline is dropped.
    return TimedOut{};
  }
  // What the child wrote before it ended is in the pipe already; a grandchild that keeps the pipe
  // open does not hold the answer back.
  if (pipe_open) read_some(out_fd, captured, pipe_open);
  auto waited = job_process::wait_child(child);
  if (!waited) return Failed{waited.message()};
  return Finished{job_process::decode_lossy(captured)};
}

// Only not_python leaves the switch. Its message is empty when no marker line was found, and
// otherwise says why the record could not be read.
std::string ProbeError::text() const {
  switch (kind) {
    case Kind::start:
      return "could not start it: " + message;
    case Kind::timeout:
      return "it did not answer in time";
    case Kind::not_python:
      break;
  }
  if (message.empty()) return "it is not a working Python 3";
  return "it is not a working Python 3 (" + message + ")";
}

// The JSON keys must match the field names in Interpreter::describe and TorchInfo::describe.
// Versions come from package metadata, without importing the packages; only torch is imported, and
// only when its version was found. A failing torch import becomes "torchError", so the rest of the
// answer survives. The literal is raw, so the "\n" near the end reaches Python as an escape.
const std::string_view probe_script = R"PY(import sys, json, platform
try:
    from importlib import metadata as md
except Exception:
    md = None
def version(name):
    if md is None:
        return None
    try:
        return md.version(name)
    except Exception:
        return None
packages = {name: version(name) for name in sys.argv[1:]}
base = getattr(sys, "base_prefix", None)
out = {"python": "%d.%d.%d" % tuple(sys.version_info[:3]), "prefix": sys.prefix,
       "venv": base is not None and base != sys.prefix, "machine": platform.machine(),
       "packages": packages}
if packages.get("torch"):
    try:
        import torch
        cuda = bool(torch.cuda.is_available())
        devices = []
        if cuda:
            for i in range(torch.cuda.device_count()):
                p = torch.cuda.get_device_properties(i)
                devices.append({"name": p.name, "memoryBytes": int(p.total_memory)})
        mps = getattr(torch.backends, "mps", None)
        out["torch"] = {"cuda": cuda, "cudaVersion": getattr(torch.version, "cuda", None),
                        "hipVersion": getattr(torch.version, "hip", None), "devices": devices,
                        "mps": bool(mps is not None and mps.is_available())}
    except Exception as e:
        out["torchError"] = ("%s: %s" % (type(e).__name__, e))[:300]
sys.stdout.write("QUILLMOOR_PROBE " + json.dumps(out) + "\n")
sys.stdout.flush()
)PY";

// These are distribution names, not import names: "pillow" rather than "PIL". Probe threads may
// make the first call together; a function-local static is still initialised only once.
const std::vector<std::string>& probe_packages() {
  static const std::vector<std::string> names = {
      "torch", "torchvision", "torchaudio", "transformers", "accelerate", "diffusers", "peft", "safetensors",
      "huggingface-hub", "numpy", "xformers", "mlx", "mlx-lm", "tavik", "fastapi", "uvicorn", "torch-scatter",
      "torch-cluster", "lightning", "addict", "timm", "einops", "python-box", "trimesh", "scipy",
      "fast-simplification", "flash-attn", "spconv-cu118", "spconv-cu120", "spconv-cu121", "spconv-cu124",
      "spconv-cu126", "pillow", "tqdm", "pyyaml", "easydict", "opencv-python", "opencv-python-headless",
      "xatlas", "pyvista", "pymeshfix", "igraph", "pygltflib", "plyfile", "scikit-learn", "geffnet", "utils3d",
      "pytorch3d", "nvdiffrast", "triton", "triton-windows", "pyfqmr", "omegaconf", "scikit-image",
      "pymeshlab", "realesrgan", "basicsr", "custom-rasterizer", "hydra-core", "loguru", "imageio",
      "imageio-ffmpeg", "ninja", "ftfy", "regex", "rich", "tyro", "torchdiffeq", "torch-geometric",
      "matplotlib", "bpy", "motion", "setuptools", "click", "tokenizers", "descript-audio-codec",
      "descript-audiotools", "optimum-quanto", "bitsandbytes", "lycoris-lora", "oyaml", "toml",
      "python-dotenv", "flatten-json", "kornia", "albumentations", "open-clip-torch", "prodigyopt", "torchao",
      "sentencepiece", "jaxtyping", "typeguard", "diso", "cumesh", "flex-gemm", "o-voxel",
      "depth-anything-3", "evo"};
  return names;
}

std::optional<std::string_view> find_probe_marker(std::string_view output) {
  return job_process::find_marker(output, job_process::kProbeMarker);
}

std::variant<Interpreter, ProbeError> probe_interpreter(const fs::path& interpreter, std::chrono::milliseconds limit) {
  using Kind = ProbeError::Kind;
  fs::path folder = fs::temp_directory_path() / ("quillmoor-python-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(probe_counter.fetch_add(1)));
  // mkdir fails when the name exists, so a folder left by something else is not reused. Mode 0700
  // keeps other users out.
  if (::mkdir(folder.c_str(), 0700) != 0) return ProbeError{Kind::start, os_message(errno)};
  // Built only after mkdir succeeded, so a failed attempt removes nothing.
  WorkFolder guard(folder);

  job_process::SpawnOptions command;
  command.program = interpreter;
  // -E ignores the PYTHON* variables and -B writes no bytecode files. With -c Python puts the
  // working folder first on its module path, so the fresh empty folder keeps a stray "json.py" or
  // "torch.py" from being imported instead of the real module.
  command.args = {"-E", "-B", "-c", std::string(probe_script)};
  // Arguments after the script reach it as sys.argv[1:].
  command.args.insert(command.args.end(), probe_packages().begin(), probe_packages().end());
  command.working_folder = guard.path();
  TimedRun run = run_with_time_limit(std::move(command), limit);
  if (std::holds_alternative<TimedOut>(run)) return ProbeError{Kind::timeout, {}};
  if (auto* failed = std::get_if<Failed>(&run)) return ProbeError{Kind::start, failed->message};

  const std::string& output = std::get<Finished>(run).output;
  auto marker = find_probe_marker(output);
  if (!marker) return ProbeError{Kind::not_python, {}};
  auto record = rec::read_text<Interpreter>(job_process::trim_space(*marker));
  if (!record) return ProbeError{Kind::not_python, record.message()};
  Interpreter found = std::move(record).value();
  found.path = path_text(interpreter);
  // Callers settle this: python_add sets it to true, scan_interpreters copies it from its entry.
  found.added = false;
  return found;
}

// A query line "GPU A, 24576, 1.2" becomes a device "GPU A" with 24576 * 1048576 = 25769803776
// bytes and sets the driver to "1.2". With several GPUs the last line's driver stays.
std::optional<NvidiaInfo> parse_nvidia(std::string_view query, std::string_view summary) {
  NvidiaInfo info;
  for (const std::string& line : job_process::collect_lines(query)) {
    auto parts = split_trimmed(line, ',');
    if (parts.size() < 3) continue;
    // A size that is not a plain number counts as 0, so the GPU is still listed. The next line
    // also gives 0 above 17592186044415 MiB, where the product would wrap around.
    std::uint64_t mib = parse_u64(parts[1]).value_or(0);
    std::uint64_t bytes = mib > UINT64_MAX / 1048576 ? 0 : mib * 1048576;
    info.driver = std::string(parts[2]);
    info.gpus.push_back(GpuDevice{std::string(parts[0]), bytes});
  }
  if (info.gpus.empty()) return std::nullopt;
  static constexpr std::string_view kCuda = "CUDA Version:";
  if (size_t at = summary.find(kCuda); at != std::string_view::npos) {
    std::string_view word = job_process::first_word(summary.substr(at + kCuda.size()));
    if (!word.empty()) info.cuda = std::string(word);
  }
  return info;
}

std::optional<NvidiaInfo> nvidia_probe(const SearchEnv& env) {
  std::optional<fs::path> tool;
  for (const fs::path& folder : search_folders(env)) {
    std::error_code ec;
    if (fs::is_regular_file(folder / "nvidia-smi", ec)) {
      tool = folder / "nvidia-smi";
      break;
    }
  }
  if (!tool) return std::nullopt;

  job_process::SpawnOptions query;
  query.program = *tool;
  // parse_nvidia relies on these switches: a header row would be taken for a GPU, and a unit after
  // the size would make parse_u64 refuse it.
  query.args = {"--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"};
  TimedRun listed = run_with_time_limit(query, kNvidiaTimeLimit);
  auto* list = std::get_if<Finished>(&listed);
  // Without the GPU list there is nothing to report, whereas a failed summary run below only
  // leaves the CUDA version unset. Each run has its own limit, so together they may take about
  // twice kNvidiaTimeLimit.
  if (list == nullptr) return std::nullopt;

  job_process::SpawnOptions plain;
  plain.program = *tool;
  TimedRun summarised = run_with_time_limit(plain, kNvidiaTimeLimit);
  auto* summary = std::get_if<Finished>(&summarised);
  return parse_nvidia(list->output, summary ? std::string_view(summary->output) : std::string_view());
}

PythonReport scan_interpreters(const std::vector<std::string>& added, const SearchEnv& env,
                               std::chrono::milliseconds limit) {
  struct Entry {
    fs::path path;
    bool added;
  };
  std::vector<Entry> entries;
  std::vector<fs::path> added_identities;
  // Added paths go in unchecked, so one that has since vanished is still probed and can show up as
  // unusable. Being first, they also win when results are merged.
  for (const std::string& path : added) {
    entries.push_back({fs::path(path), true});
    added_identities.push_back(interpreter_identity(path));
  }
  for (const fs::path& found : find_interpreters(env)) {
    fs::path identity = interpreter_identity(found);
    bool known = std::any_of(added_identities.begin(), added_identities.end(),
                             [&](const fs::path& other) { return same_components(other.string(), identity.string()); });
    if (!known) entries.push_back({found, false});
  }

  using Outcome = std::optional<std::variant<Interpreter, ProbeError>>;
  // Sized before any thread starts and never resized while they run; each thread writes only its
  // own slot, so no lock is needed.
  std::vector<Outcome> outcomes(entries.size());
  // The outer optional is empty when the probe threw, the inner one when it found no GPU. It is
  // read only after gpu.join().
  std::optional<std::optional<NvidiaInfo>> nvidia;
  std::thread gpu([&] { nvidia = guarded_call([&] { return nvidia_probe(env); }); });
  // Ten entries run as 0-3, 4-7 and 8-9; a batch starts only when the slowest probe of the one
  // before has ended.
  for (size_t first = 0; first < entries.size(); first += 4) {
    std::vector<std::thread> batch;
    // The index is captured by value because the loop changes it while earlier threads are still
    // running.
    for (size_t i = first; i < std::min(entries.size(), first + 4); ++i)
      batch.emplace_back([&, i] { outcomes[i] = guarded_call([&] { return probe_interpreter(entries[i].path, limit); }); });
    for (std::thread& t : batch) t.join();
  }
  gpu.join();

  PythonReport report;
  report.supported = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!outcomes[i]) continue;
    if (auto* error = std::get_if<ProbeError>(&*outcomes[i])) {
      // Failures are listed only for paths the user added; a discovered interpreter that does not
      // work is left out silently.
      if (entries[i].added) report.unusable.push_back(Unusable{path_text(entries[i].path), error->text()});
      continue;
    }
    Interpreter record = std::get<Interpreter>(std::move(*outcomes[i]));
    // A second round of de-duplication, on what Python itself reports: two executables with
    // different identities can still share one sys.prefix. The earlier entry stays.
    bool same_env = std::any_of(report.interpreters.begin(), report.interpreters.end(),
                                [&](const Interpreter& other) { return other.prefix == record.prefix; });
    if (same_env) continue;
    record.added = entries[i].added;
    report.interpreters.push_back(std::move(record));
  }
  if (nvidia) report.nvidia = std::move(*nvidia);
  return report;
}

}  // namespace qm::python_env
