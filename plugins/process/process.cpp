/*
 * Ends the application, or replaces it with a new run of itself. handle() answers the page and
 * asks the application to exit; for a restart it also sets a flag, which on_run_event() acts on
 * when the exit event arrives.
 */
#include "plugins/process/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/paths.h"
#include "plugins/call_args/call_args.h"
#include "shell/app.h"

namespace qm::plugins::process {

std::vector<std::string> restart_command() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> argv;
  size_t start = 0;
  // Each argument ends with a zero byte, so app, zero, -v, zero gives two entries. Empty arguments
  // between zeros are kept, and the final zero adds none.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    argv.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (argv.empty()) argv.push_back("quillmoor");
  // execv does not search PATH, so the program's full path replaces the name it was started with.
  argv[0] = current_exe().string();
  return argv;
}

Status exec_replace(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // These pointers lead into `argv`, which must outlive the call; execv needs the null that ends
  // the array.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The new program starts with nothing of ours but the standard streams: descriptors some library
  // opened without close-on-exec would otherwise pile up restart after restart.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    // Used when close_range fails, as on kernels that lack it. Marking descriptors instead of
    // closing them leaves them usable if execv fails.
    const long last = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < last; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execv(args[0], args.data());
  return fail(std::string("could not restart: ") + std::strerror(errno));
}

namespace {

class ProcessPlugin : public shell::Plugin {
 public:
  explicit ProcessPlugin(Exec exec) : exec_(std::move(exec)) {}
  std::string name() const override { return std::string(kPluginName); }

  bool handle(std::string_view command, shell::Invoke& call) override {
    if (command != "exit" && command != "restart") return false;
    int code = 0;
    if (command == "exit") {
      auto args = call_args(call);
      auto given = args ? i64_arg(*args, "code") : Result<int64_t>(args.error());
      // A missing or null code means 0, while any other unreadable code stays an error.
      if (!given && args && (!args->contains("code") || (*args)["code"].is_null())) given = int64_t{0};
      if (!given) {
        call.resolver().reject(given.message());
        return true;
      }
      if (*given < INT32_MIN || *given > INT32_MAX) {
        call.resolver().reject("the exit code must fit in 32 bits");
        return true;
      }
      code = static_cast<int>(*given);
    } else {
      // Must be set before exit() is called below, since the exit event reads it.
      restart_ = true;
    }
    call.resolver().resolve_null();
    call.app().exit(code);
    return true;
  }

  void on_run_event(shell::App&, const shell::RunEvent& event) override {
    // exchange clears the flag while reading it, so a further exit event does not restart again.
    if (event.kind != shell::RunEvent::Kind::exit || !restart_.exchange(false)) return;
    // The exit clean-up and the earlier plugins' exit work are done: start afresh in this process.
    if (auto replaced = exec_(restart_command()); !replaced) std::fprintf(stderr, "%s\n", replaced.message().c_str());
  }

 private:
  Exec exec_;
  std::atomic<bool> restart_{false};
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin(Exec exec) { return std::make_unique<ProcessPlugin>(std::move(exec)); }

}  // namespace qm::plugins::process
