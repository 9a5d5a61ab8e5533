#include "job_process/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "job_process/registry.h"
#include "job_process/spawn.h"
#include "job_process/utf8.h"

namespace qm::job_process {

namespace fs = std::filesystem;

namespace {

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads one stream of the child until it would block; false once the stream has ended (end of
// file, or a failed read, which counts as the end).
template <typename Take>
bool drain(int fd, char* buf, const Take& take) {
  for (;;) {
    ssize_t n = ::read(fd, buf, kReadBuffer);
    if (n > 0) {
      take(std::string_view(buf, static_cast<size_t>(n)));
      if (static_cast<size_t>(n) < kReadBuffer) return true;  // most likely empty now: back to poll
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Both streams are read on the calling thread: standard output goes to the callback in order,
// standard error into a bounded tail. One poll loop instead of a second thread: nothing can fail
// to start, and a callback that is slow only delays the reading of standard error.
void pump_output(ChildProcess& child, const OnText& on_text, std::string& stderr_text) {
  Utf8Decoder out_decoder, err_decoder;
  auto buffers = std::make_unique<char[]>(2 * kReadBuffer);
  char* out_buf = buffers.get();
  char* err_buf = buffers.get() + kReadBuffer;
  const int out_fd = child.stdout_pipe.get(), err_fd = child.stderr_pipe.get();
  set_nonblocking(out_fd);
  set_nonblocking(err_fd);
  bool out_open = true, err_open = true;

  auto take_out = [&](std::string_view bytes) {
    std::string_view text = out_decoder.decode(bytes);
    if (!text.empty()) on_text(text);
  };
  auto take_err = [&](std::string_view bytes) {
    stderr_text.append(err_decoder.decode(bytes));
    if (stderr_text.size() > kStderrHold) keep_tail(stderr_text, kStderrTail);
  };
  auto end_out = [&] {
    out_open = false;
    std::string_view rest = out_decoder.finish();
    if (!rest.empty()) on_text(rest);
    child.stdout_pipe.reset();
  };
  auto end_err = [&] {
    err_open = false;
    stderr_text.append(err_decoder.finish());
    keep_tail(stderr_text, kStderrTail);
    child.stderr_pipe.reset();
  };

  while (out_open || err_open) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out_open) fds[count++] = {out_fd, POLLIN, 0};
    if (err_open) fds[count++] = {err_fd, POLLIN, 0};
    int ready = ::poll(fds, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Cannot watch the streams any more: treat them as ended and go on to the wait.
      if (out_open) end_out();
      if (err_open) end_err();
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out_fd) {
        if (!drain(out_fd, out_buf, take_out)) end_out();
      } else {
        if (!drain(err_fd, err_buf, take_err)) end_err();
      }
    }
  }
}

}  // namespace

fs::path temp_dir_for(const fs::path& working_folder) {
  std::error_code ec;
  fs::path folder = fs::absolute(working_folder, ec);
  if (ec) folder = working_folder;
  folder = folder.lexically_normal();
  if (!folder.has_filename() && folder != folder.root_path()) folder = folder.parent_path();
  if (folder == folder.root_path() || !folder.has_parent_path()) return folder;
  return folder.parent_path();
}

Result<JobOutcome> run_job_process(const JobCommand& command, std::atomic<uint32_t>& pid_cell,
                                   const std::atomic<bool>& cancel_flag, const OnText& on_text) {
  UniqueFd input;
  if (command.input_file) {
    input.reset(::open(command.input_file->c_str(), O_RDONLY | O_CLOEXEC));
    if (!input) return fail(std::string("open input: ") + std::strerror(errno));
  }

  std::vector<std::pair<std::string, std::string>> overrides;
  overrides.emplace_back("TMPDIR", temp_dir_for(command.working_folder).string());
  overrides.insert(overrides.end(), command.env_pairs.begin(), command.env_pairs.end());

  SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  options.working_folder = command.working_folder;
  options.environment = environment_with(overrides);
  options.stdin_stream = input ? Stdio::from_fd(input.get()) : Stdio::null_device();
  options.stdout_stream = Stdio::pipe();
  options.stderr_stream = Stdio::pipe();

  auto started = spawn_child(options);
  input.reset();
  if (!started) return fail("could not start the generator: " + started.message());
  ChildProcess child = std::move(started).value();

  track_child(child);
  pid_cell.store(child.pid());
  if (cancel_flag.load()) kill_tracked_tree(child.pid());

  std::string stderr_text;
  try {
    pump_output(child, on_text, stderr_text);
  } catch (...) {
    // The callback gave up: the helper must not run on unobserved.
    kill_tracked_tree(child.pid());
    (void)wait_and_untrack(child);
    pid_cell.store(0);
    throw;
  }

  auto waited = wait_and_untrack(child);
  pid_cell.store(0);
  if (!waited) return std::move(waited).error();
  return JobOutcome{*waited, std::move(stderr_text)};
}

}  // namespace qm::job_process
