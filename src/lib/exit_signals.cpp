#include "lib/exit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/thread.h"
#include "job_process/registry.h"

namespace qm::lib {

namespace {

constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler's whole state: plain integers, lock-free.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_first_signal{0};
std::atomic<int> g_pipe_write{-1};

void on_exit_signal(int sig) {
  int none = 0;
  if (!g_first_signal.compare_exchange_strong(none, sig)) {
    // The exit is under way and the person insists: end now.
    job_process::kill_tracked_groups_at_once();
    ::_exit(128 + sig);
  }
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t written = ::write(g_pipe_write.load(), &byte, 1);
  errno = saved;
}

// Where the reader hands a signal: the attached application, or the signal held until one is.
struct Target {
  std::mutex mutex;
  std::shared_ptr<shell::AppLink> link;
  bool pending = false;
};

Target& target() {
  static Target* instance = new Target;  // never destroyed: its reader runs until the process ends
  return *instance;
}

void ask_exit(const std::shared_ptr<shell::AppLink>& link) {
  link->with([](shell::App& app) { app.exit(0); });
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "another signal";
  }
}

void read_signals(int fd) {
  for (;;) {
    unsigned char sig = 0;
    const ssize_t n = ::read(fd, &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    log::info(log::kLib, "ending on {}", signal_name(sig));
    std::lock_guard lock(target().mutex);
    if (target().link) {
      ask_exit(target().link);
    } else {
      target().pending = true;
    }
  }
}

}  // namespace

void install_exit_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      log::warn(log::kLib, "SIGTERM, SIGINT and SIGHUP end the application without its clean-up: no pipe: {}",
                std::strerror(errno));
      return;
    }
    auto reader = spawn_thread({"exit-signals"}, [fd = fds[0]] { read_signals(fd); });
    if (!reader) {
      log::warn(log::kLib, "SIGTERM, SIGINT and SIGHUP end the application without its clean-up: {}",
                reader.message());
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    reader->detach();
    g_pipe_write.store(fds[1]);
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    ::sigemptyset(&action.sa_mask);
    // Every one of them is held while the handler runs, so two at once still count as two.
    for (int sig : kExitSignals) ::sigaddset(&action.sa_mask, sig);
    action.sa_flags = SA_RESTART;
    for (int sig : kExitSignals) {
      // A signal the starter told us to ignore stays ignored (nohup for SIGHUP, a background job
      // of a shell for SIGINT), as programs have always kept it.
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &action, nullptr);
    }
  });
}

void exit_on_signals(shell::App& app) {
  std::lock_guard lock(target().mutex);
  target().link = app.link();
  if (target().pending) {
    target().pending = false;
    ask_exit(target().link);
  }
}

}  // namespace qm::lib
