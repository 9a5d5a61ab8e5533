#include "job_process/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace qm::job_process {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Everything the child needs, prepared by the parent: the child may only make system calls.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdio[3] = {-1, -1, -1};  // source descriptor of 0, 1, 2 (all >= 3, or equal to the target)
  pid_t parent = 0;
  int max_fd = 0;  // for the close-on-exec fallback when close_range is missing
  // Written by the child before it gives up; read by the parent once the child has exited (the
  // parent is suspended until then, CLONE_VFORK).
  volatile int error = 0;
};

[[noreturn]] void child_fail(ChildPlan* plan) {
  plan->error = errno ? errno : EINVAL;
  ::_exit(127);
}

int child_main(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  // Every signal is blocked (the parent blocked them before the clone). Handlers we installed would
  // run on the parent's memory, so they go back to their defaults before anything is unblocked; so
  // does SIGPIPE, which the application ignores but a helper must not.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;  // signals the C library reserves
    bool ours = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (ours || sig == SIGPIPE) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  if (::setpgid(0, 0) != 0) child_fail(plan);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan);
  // The parent may have gone between the clone and the prctl; then nobody would ever stop us.
  if (::getppid() != plan->parent) ::_exit(127);
  for (int target = 0; target < 3; ++target) {
    int source = plan->stdio[target];
    if (source == target) {
      if (::fcntl(target, F_SETFD, 0) != 0) child_fail(plan);
    } else if (::dup2(source, target) < 0) {
      child_fail(plan);
    }
  }
  if (plan->cwd && ::chdir(plan->cwd) != 0) child_fail(plan);
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan->max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan->path, plan->argv, plan->envp);
  child_fail(plan);
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::string path_of(const std::vector<std::string>& environment) {
  for (const auto& entry : environment)
    if (entry.rfind("PATH=", 0) == 0) return entry.substr(5);
  return "/usr/local/bin:/usr/bin:/bin";
}

// A bare program name is looked up in PATH as execvp would, but here in the parent, so the child
// does nothing but system calls.
Result<std::string> resolve_program(const fs::path& program, const std::vector<std::string>& environment) {
  const std::string name = program.string();
  if (name.empty()) return fail(errno_text(ENOENT));
  if (name.find('/') != std::string::npos) return name;
  const std::string path = path_of(environment);
  int last_error = ENOENT;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = end > start ? path.substr(start, end - start) : std::string(".");
    candidate.append(1, '/').append(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_error = EACCES;
    }
    start = end + 1;
  }
  return fail(errno_text(last_error));
}

// A descriptor that is safe to dup2 onto 0, 1 or 2: never itself one of them.
Result<UniqueFd> above_stdio(int fd) {
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(errno_text(errno));
  return UniqueFd(moved);
}

struct StreamSetup {
  UniqueFd child_end;  // what the child gets (closed in the parent after the start)
  UniqueFd parent_end;  // our end of a pipe
  int source = -1;
};

Result<StreamSetup> prepare_stream(const Stdio& stream, int target) {
  StreamSetup setup;
  switch (stream.kind) {
    case Stdio::Kind::inherit:
      setup.source = target;
      return setup;
    case Stdio::Kind::null: {
      int fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return fail(errno_text(errno));
      UniqueFd opened(fd);
      QM_TRY(setup.child_end, above_stdio(opened.get()));
      break;
    }
    case Stdio::Kind::pipe: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errno_text(errno));
      UniqueFd read_end(ends[0]), write_end(ends[1]);
      UniqueFd& child = target == 0 ? read_end : write_end;
      UniqueFd& parent = target == 0 ? write_end : read_end;
      QM_TRY(setup.child_end, above_stdio(child.get()));
      setup.parent_end = std::move(parent);
      break;
    }
    case Stdio::Kind::fd:
      if (stream.fd < 0) return fail(errno_text(EBADF));
      QM_TRY(setup.child_end, above_stdio(stream.fd));
      break;
  }
  setup.source = setup.child_end.get();
  return setup;
}

int descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

constexpr size_t kChildStack = 64 * 1024;

}  // namespace

uint32_t exit_code_of(int code, int status) {
  if (code == CLD_EXITED) return static_cast<uint32_t>(status);
  return 128u + static_cast<uint32_t>(status);
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : overrides) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append(1, '=');
    const size_t prefix = entry.size();
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, prefix, entry) == 0; });
    entry.append(value);
    env.push_back(std::move(entry));
  }
  return env;
}

Result<ChildProcess> spawn_child(const SpawnOptions& options) {
  // Texts with a NUL byte cannot cross execve unchanged; refuse rather than cut them.
  if (has_nul(options.program.string()) || has_nul(options.working_folder.string()))
    return fail(errno_text(EINVAL));
  for (const auto& a : options.args)
    if (has_nul(a)) return fail(errno_text(EINVAL));
  for (const auto& e : options.environment)
    if (has_nul(e) || e.find('=') == std::string::npos || e.front() == '=') return fail(errno_text(EINVAL));

  QM_TRY(const std::string path, resolve_program(options.program, options.environment));

  std::vector<char*> argv;
  std::string arg0 = options.program.string();
  argv.push_back(arg0.data());
  std::vector<std::string> args = options.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = options.environment;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  QM_TRY(StreamSetup in, prepare_stream(options.stdin_stream, 0));
  QM_TRY(StreamSetup out, prepare_stream(options.stdout_stream, 1));
  QM_TRY(StreamSetup err, prepare_stream(options.stderr_stream, 2));

  const std::string cwd = options.working_folder.string();
  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
  plan.stdio[0] = in.source;
  plan.stdio[1] = out.source;
  plan.stdio[2] = err.source;
  plan.parent = ::getpid();
  plan.max_fd = descriptor_limit();

  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return fail(errno_text(errno));

  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  int pidfd = -1;
  pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kChildStack,
                      CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
  int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kChildStack);

  if (pid < 0) return fail(errno_text(clone_error));
  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = UniqueFd(pidfd);
  if (plan.error != 0) {
    // The child never reached the program; it has exited already (CLONE_VFORK), reap it.
    int error = plan.error;
    (void)wait_child(child);
    return fail(errno_text(error));
  }
  child.stdin_pipe = std::move(in.parent_end);
  child.stdout_pipe = std::move(out.parent_end);
  child.stderr_pipe = std::move(err.parent_end);
  return child;
}

Result<uint32_t> wait_child(ChildProcess& child) {
  if (child.reaped()) return fail(errno_text(ECHILD));
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd()), &info, WEXITED);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(errno_text(errno));
  ChildAccess::set_reaped(child);
  return exit_code_of(info.si_code, info.si_status);
}

}  // namespace qm::job_process
