/*
 * Keeps one running instance per folder and passes the arguments and working directory of later
 * launches to it. setup() prepares a private folder and tries a file lock there: the winner binds
 * a socket and serves it on its own thread, while a loser connects, sends its launch, waits for
 * the acknowledgement and ends its process. A message ends when the sender shuts down its sending
 * side. The serving thread only queues the handler for the main thread. stop() wakes and joins
 * that thread before the descriptors it polls are closed.
 */
#include "single_instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "core/unique_fd.h"
#include "core/thread.h"
#include "shell/app.h"

namespace qm::single_instance {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Least significant byte first, whatever the machine: 258 becomes 02 01 00 00. decode_launch reads
// the same order.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The socket's address: its path when that fits, else the path through the open folder, which
// names the same place however deep the folder lies.
sockaddr_un socket_address(const fs::path& folder, int dir_fd, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (folder / kSocketName).native();
  // sun_path must also hold the terminating zero, so a path as long as the array is already too
  // long. The /proc form works only while dir_fd stays open.
  if (path.size() >= sizeof(addr.sun_path))
    path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + std::string(kSocketName);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return addr;
}

// Waits for the descriptor to be ready; false on time-out or error.
bool wait_ready(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // A signal restarts the wait with the full timeout. An error or hang-up on the descriptor also
    // counts as ready, and the caller's send or recv then reports it.
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Sends in a loop, since send may take only part of the bytes. MSG_NOSIGNAL turns a peer that has
// gone into an error instead of a SIGPIPE, which by default ends the process. The timeout applies
// to each wait, not to the whole message.
Status write_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (!wait_ready(fd, POLLOUT, timeout)) return fail("timed out");
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(errno_text(errno));
    done += static_cast<size_t>(n);
  }
  return ok();
}

// Everything the peer sends until it closes its side, at most `limit` bytes.
Result<std::string> read_all(int fd, size_t limit, std::chrono::milliseconds timeout) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    if (!wait_ready(fd, POLLIN, timeout)) return fail("timed out");
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<size_t>(n) > limit) return fail("the message is too long");
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

Result<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(errno_text(errno));
  return cred.uid;
}

class SingleInstance : public shell::Plugin {
 public:
  explicit SingleInstance(Options options) : options_(std::move(options)) {
    if (!options_.end_process)
      options_.end_process = [] {
        std::fflush(nullptr);
        std::_Exit(0);
      };
  }
  ~SingleInstance() override { stop(); }

  std::string name() const override { return std::string(kPluginName); }

  Status setup(shell::App& app, const nlohmann::json&) override {
    folder_ = options_.folder;
    if (folder_.empty()) {
      QM_TRY(fs::path runtime, app.path().app_runtime_dir());
      folder_ = runtime;
    }
    QM_TRY_VOID(prepare_private_folder(folder_));
    dir_ = UniqueFd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dir_.valid()) return fail("could not open " + folder_.string() + ": " + errno_text(errno));

    // Whoever holds the lock is the first launch; the kernel lets it go when that process ends, so
    // a socket left by a crash never blocks a new start.
    lock_ = UniqueFd(::openat(dir_.get(), std::string(kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_.valid()) return fail("could not open the instance lock: " + errno_text(errno));
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) return listen(app);
    // EWOULDBLOCK means the lock is held elsewhere; any other error says nothing about a running
    // instance, so it must not lead to a hand-over.
    if (errno != EWOULDBLOCK) return fail("could not take the instance lock: " + errno_text(errno));
    lock_.reset();
    QM_TRY_VOID(hand_over());
    options_.end_process();
    return fail("handed over to the running instance");
  }

  void on_run_event(shell::App&, const shell::RunEvent& event) override {
    if (event.kind == shell::RunEvent::Kind::exit) stop();
  }

 private:
  // Runs only with the lock held, which is why an existing socket name can be removed as a
  // leftover; bind would refuse a name that exists.
  Status listen(shell::App& app) {
    const std::string name(kSocketName);
    ::unlinkat(dir_.get(), name.c_str(), 0);  // a socket nobody listens on any more
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_.valid()) return fail("could not open the instance socket: " + errno_text(errno));
    socklen_t len = 0;
    sockaddr_un addr = socket_address(folder_, dir_.get(), len);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0)
      return fail("could not bind the instance socket: " + errno_text(errno));
    // Set right after bind, so that stop() removes the socket name even if a later step fails.
    bound_ = true;
    ::fchmodat(dir_.get(), name.c_str(), 0600, 0);
    if (::listen(listener_.get(), 16) != 0) return fail("could not listen on the instance socket: " + errno_text(errno));
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("could not make a wake-up pipe: " + errno_text(errno));
    wake_read_ = UniqueFd(pipe_fds[0]);
    wake_write_ = UniqueFd(pipe_fds[1]);
    QM_TRY(Thread thread, spawn_thread({"single-instance"}, [this, &app] { serve(app); }));
    thread_ = std::move(thread);
    return ok();
  }

  void serve(shell::App& app) {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // Any event on the pipe ends the thread, which is how stop() gets it out of a poll that has
      // no time-out.
      if (n < 0 || fds[1].revents || (fds[0].revents & (POLLERR | POLLNVAL))) return;
      UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!peer.valid()) continue;
      auto uid = peer_uid(peer.get());
      if (!uid || *uid != ::geteuid()) {
        log::warn(kLogTarget, "refused a hand-over from another user");
        continue;
      }
      auto bytes = read_all(peer.get(), kMaxMessageBytes, 5s);
      auto launch = bytes ? decode_launch(*bytes) : Result<Launch>(bytes.error());
      if (!launch) {
        log::warn(kLogTarget, "a later launch could not be read: {}", launch.message());
        continue;
      }
      // The handler is copied into the queued call, so the call does not depend on options_. The
      // acknowledgement below follows the queueing, not the handler's end, so the later launch
      // does not wait for the handler.
      app.run_on_main([&app, handler = options_.on_second_instance, launch = std::move(*launch)] {
        if (handler) handler(app, launch.args, launch.cwd);
      });
      (void)write_all(peer.get(), "k", 5s);
    }
  }

  Status hand_over() {
    socklen_t len = 0;
    sockaddr_un addr = socket_address(folder_, dir_.get(), len);
    // The first launch may hold the lock without listening yet: give it a moment.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    UniqueFd sock;
    for (;;) {
      sock = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!sock.valid()) return fail("could not open a socket: " + errno_text(errno));
      if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
      const int e = errno;
      // ENOENT means the socket name is not there yet, ECONNREFUSED that nobody listens on it;
      // both can pass while the first launch is starting. With 50 ms between tries, the 10 s allow
      // about 200 of them.
      if ((e != ENOENT && e != ECONNREFUSED && e != EAGAIN) || std::chrono::steady_clock::now() > deadline)
        return fail("the running instance does not answer: " + errno_text(e));
      std::this_thread::sleep_for(50ms);
    }
    QM_TRY(uid_t uid, peer_uid(sock.get()));
    if (uid != ::geteuid()) return fail("the running instance belongs to another user");
    // read_all on the other side returns the message only at end of stream, so the sending side is
    // shut down after it; the receiving side stays open for the acknowledgement.
    QM_TRY_VOID(write_all(sock.get(), encode_launch(options_.launch), 10s));
    ::shutdown(sock.get(), SHUT_WR);
    auto ack = read_all(sock.get(), 16, 10s);
    if (!ack || *ack != "k") return fail("the running instance did not take the launch");
    return ok();
  }

  // Runs at the exit event and again from the destructor; the resets leave the second run nothing
  // to do. The thread is joined before the descriptors it uses are closed, and the socket name is
  // removed while the lock is still held, so the socket of a new first launch cannot be deleted by
  // mistake.
  void stop() {
    if (wake_write_.valid()) {
      [[maybe_unused]] auto n = ::write(wake_write_.get(), "x", 1);
    }
    if (thread_.joinable()) thread_.join();
    if (bound_ && dir_.valid()) ::unlinkat(dir_.get(), std::string(kSocketName).c_str(), 0);
    bound_ = false;
    listener_.reset();
    wake_read_.reset();
    wake_write_.reset();
    lock_.reset();
    dir_.reset();
  }

  Options options_;
  fs::path folder_;
  UniqueFd dir_, lock_, listener_, wake_read_, wake_write_;
  bool bound_ = false;
  Thread thread_;
};

}  // namespace

Launch this_launch() {
  Launch launch;
  std::FILE* f = std::fopen("/proc/self/cmdline", "rbe");
  if (f) {
    std::string arg;
    for (int c; (c = std::fgetc(f)) != EOF;) {
      if (c == '\0') {
        // Each argument ends with a zero byte, so an empty argument is kept as an empty string.
        // The clear() is needed because a moved-from string has no specified content.
        launch.args.push_back(std::move(arg));
        arg.clear();
      } else {
        arg.push_back(static_cast<char>(c));
      }
    }
    std::fclose(f);
  }
  std::error_code ec;
  launch.cwd = fs::current_path(ec).native();
  return launch;
}

// Writes the argument count, then each argument as length and bytes, then the working directory in
// the same way. One argument `a` with the directory `/` takes 4 + 5 + 5 = 14 bytes.
std::string encode_launch(const Launch& launch) {
  std::string out;
  put_u32(out, static_cast<uint32_t>(launch.args.size()));
  for (const auto& a : launch.args) {
    put_u32(out, static_cast<uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<uint32_t>(launch.cwd.size()));
  out += launch.cwd;
  return out;
}

Result<Launch> decode_launch(std::string_view bytes) {
  if (bytes.size() > kMaxMessageBytes) return fail("the message is too long");
  size_t at = 0;
  auto u32 = [&]() -> std::optional<uint32_t> {
    if (bytes.size() - at < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    at += 4;
    return v;
  };
  auto text = [&]() -> std::optional<std::string> {
    auto len = u32();
    // `at` never passes the size, so the subtraction cannot wrap; comparing with the bytes left,
    // rather than adding the length to `at`, rules out overflow for a large length.
    if (!len || *len > bytes.size() - at) return std::nullopt;
    std::string s(bytes.substr(at, *len));
    at += *len;
    return s;
  };
  auto count = u32();
  if (!count || *count > kMaxArguments) return fail("the message is malformed");
  Launch launch;
  for (uint32_t i = 0; i < *count; ++i) {
    auto a = text();
    if (!a) return fail("the message is malformed");
    launch.args.push_back(std::move(*a));
  }
  auto cwd = text();
  // Bytes left over after the directory make the message malformed too.
  if (!cwd || at != bytes.size()) return fail("the message is malformed");
  launch.cwd = std::move(*cwd);
  return launch;
}

Status prepare_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail("could not create " + folder.parent_path().string() + ": " + ec.message());
  // An existing folder is accepted here and judged by the checks that follow; lstat does not
  // follow a link, so a link in the folder's place is refused.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("could not create " + folder.string() + ": " + errno_text(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail("could not inspect " + folder.string() + ": " + errno_text(errno));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return fail(folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return fail(folder.string() + " belongs to another user");
  // An existing mode of 0755 gives 055 under the mask, so the folder is narrowed to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return fail("could not close " + folder.string() + " to other users: " + errno_text(errno));
  return ok();
}

std::unique_ptr<shell::Plugin> make_plugin(Options options) { return std::make_unique<SingleInstance>(std::move(options)); }

}  // namespace qm::single_instance
