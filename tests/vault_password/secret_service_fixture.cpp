/*
 * Starts a private session bus, GNOME Keyring and the GNOME prompter as child processes, and locks
 * the keyring on request. Each owner makes a temporary folder for its files and log, starts its
 * daemon through ChildProcess and returns once it is reachable: the bus when it has printed its
 * address, the other two when their name has an owner on the bus. Keyring and Prompter therefore
 * fetch the shared SessionBus first and pass its address to their daemons. A daemon that does not
 * come up ends in a std::runtime_error carrying its log.
 */
#include "vault_password/secret_service_fixture.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include "support/eventually.h"

namespace qm::vault_password::testing {

namespace fs = std::filesystem;

namespace {

// mkdtemp overwrites the six X in place, so it needs a writable buffer and not a literal. The
// folder it creates is open to its owner only.
fs::path make_temp_dir(const char* stem) {
  std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The pointers lead into the given strings, which must outlive the result and stay unchanged. exec
// finds the end of the list by the final null pointer.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The lines of a file, for the failure message of a daemon that did not come up.
std::string read_log(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls every 10 ms for up to 20 s and gives false when the time runs out. The condition runs many
// times and may do work of its own, as in lock().
template <typename Ready>
bool wait_until(Ready ready) {
  return ::qm::test::eventually(ready, std::chrono::seconds(20), std::chrono::milliseconds(10));
}

}  // namespace

// The argument and environment arrays are built before the fork, because another thread may hold
// the allocator's lock at that moment and the child could then not allocate. `env` is the whole
// environment of the new program; nothing is inherited. A program that cannot be run is not
// reported here: the child exits with 127, and the caller notices that no address or bus name
// appears.
void ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const fs::path& log_file, int stdin_fd, int extra_fd) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = env;
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(envs);
  // Close-on-exec keeps these descriptors out of the new program; the copies that dup2 makes on 0,
  // 1 and 2 do not have the flag and stay open.
  int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) throw std::runtime_error("cannot open the log of " + argv[0]);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come. A changed
    // parent id reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    ::dup2(stdin_fd >= 0 ? stdin_fd : null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    if (extra_fd >= 0) {
      // dup2(3, 3) does nothing and would leave close-on-exec set, so the flag has to be cleared
      // by hand.
      if (extra_fd == 3) ::fcntl(3, F_SETFD, 0);
      else ::dup2(extra_fd, 3);
    }
    ::execvpe(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(log_fd);
  ::close(null_fd);
  // Parent and child both called setpgid, so whichever ran first, the group exists before stop()
  // can signal it.
  pid_ = pid;
}

void ChildProcess::stop() {
  // With pid_ at -1 the calls below would be kill(1) and kill(-1), the latter reaching every
  // process we may signal; 0 would mean our own group.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  // An interrupted wait is repeated, as the child would otherwise remain a zombie. Any other error
  // ends the loop.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // The system may reuse the number once the child is reaped, so a second stop(), such as the
  // destructor's, must find nothing to kill.
  pid_ = -1;
}

SessionBus& SessionBus::get() {
  // The object is never deleted, so code that runs late at exit can still reach it; the atexit
  // handler only stops it. If the constructor throws, the static stays unset and the next call
  // tries again.
  static SessionBus* bus = [] {
    auto* b = new SessionBus();
    std::atexit([] { SessionBus::get().stop(); });
    return b;
  }();
  return *bus;
}

SessionBus::SessionBus() : dir_(make_temp_dir("qm-bus")) {
  const fs::path socket = dir_ / "bus";
  {
    std::ofstream conf(dir_ / "bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path="
         << socket.string()
         << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
            "</policy></busconfig>\n";
  }
  // The daemon gets the write end as fd 3. Our copy is closed right after the start, or a daemon
  // that died without printing would leave the read loop waiting instead of giving it end of file.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  daemon_.start({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=3"},
                {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
                dir_ / "dbus-daemon.log", -1, ready[1]);
  ::close(ready[1]);
  // The daemon prints its address once it listens.
  std::string line;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(ready[0]);
  if (line.empty()) throw std::runtime_error("dbus-daemon did not start: " + read_log(dir_ / "dbus-daemon.log"));
  address_ = line;

  // libsecret finds the bus through the environment. Keep our own reference to the shared
  // connection and tell it not to end the process when the bus goes away at the end.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  GError* error = nullptr;
  // GLib looks up the address when it first connects and then shares that connection, so the
  // variable has to be set before this call.
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection) {
    std::string text = error ? error->message : "no connection";
    if (error) g_error_free(error);
    throw std::runtime_error("cannot reach the test bus: " + text);
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  connection_ = connection;
}

// Asks the bus itself, so the named service need not respond. A failed call counts as no owner.
bool SessionBus::has_owner(const std::string& name) {
  auto* connection = static_cast<GDBusConnection*>(connection_);
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  // g_variant_get writes a gboolean, which is an int; a C++ bool would be too small for it.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Calling it twice does no harm, since the connection is dropped only once. The error_code form of
// remove_all is used because an exception leaving an atexit handler would end the process.
void SessionBus::stop() {
  daemon_.stop();
  if (connection_) g_object_unref(static_cast<GDBusConnection*>(connection_));
  connection_ = nullptr;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Keyring::Keyring() : dir_(make_temp_dir("qm-keyring")) {
  SessionBus& bus = SessionBus::get();
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "run");
  // The runtime directory is expected to be accessible to its owner alone.
  fs::permissions(dir_ / "run", fs::perms::owner_all);
  int password[2];
  if (::pipe2(password, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // A fresh login collection is created unlocked with the password read from standard input.
  daemon_.start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                 "HOME=" + (dir_ / "home").string(), "XDG_DATA_HOME=" + (dir_ / "home" / "data").string(),
                 "XDG_CONFIG_HOME=" + (dir_ / "home" / "config").string(),
                 "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address()},
                dir_ / "gnome-keyring.log", password[0]);
  ::close(password[0]);
  const std::string unlock = kPassword;
  // The password goes without a newline, and closing the write end afterwards marks its end. These
  // 21 bytes fit in the pipe's buffer, so the write does not wait for the daemon to read.
  if (::write(password[1], unlock.data(), unlock.size()) < 0) {
    // The daemon reports the missing password in its log.
  }
  ::close(password[1]);
  if (!wait_until([&] { return bus.has_owner("org.freedesktop.secrets"); })) {
    std::string log = read_log(dir_ / "gnome-keyring.log");
    daemon_.stop();
    throw std::runtime_error("gnome-keyring-daemon did not come up: " + log);
  }
}

std::string Keyring::lock() {
  GError* error = nullptr;
  // Opens a new service object instead of the one libsecret shares within the process, so the code
  // under test keeps its own.
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
  SecretCollection* login =
      service ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                                 &error)
              : nullptr;
  std::string outcome;
  if (login) {
    // The list only borrows the collection: g_list_free releases the nodes, and the reference to
    // login is dropped separately below.
    GList* collections = g_list_append(nullptr, login);
    if (secret_service_lock_sync(service, collections, nullptr, nullptr, &error) < 0 && !error)
      outcome = "nothing was locked";
    g_list_free(collections);
    if (!error && !secret_collection_get_locked(login)) {
      // The collection object learns of the change from the service's signal.
      wait_until([&] {
        // Signals are delivered only while the main context runs, and no main loop runs here, so
        // each poll handles what is pending without blocking.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return secret_collection_get_locked(login) == TRUE;
      });
    }
    g_object_unref(login);
  } else if (!error) {
    outcome = "no login collection";
  }
  // Checked last, so an error from any of the calls above replaces the earlier text.
  if (error) {
    outcome = error->message;
    g_error_free(error);
  }
  if (service) g_object_unref(service);
  return outcome;
}

Prompter::Prompter(const std::string& display) : dir_(make_temp_dir("qm-prompter")) {
  SessionBus& bus = SessionBus::get();
  fs::create_directories(dir_ / "run");
  fs::permissions(dir_ / "run", fs::perms::owner_all);
  // Started by full path because libexec folders are normally not on PATH. The private home and
  // the in-memory settings keep the user's own configuration out of the prompt.
  daemon_.start({"/usr/libexec/gcr-prompter"},
                {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                 "DISPLAY=" + display, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory",
                 "HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                 "DBUS_SESSION_BUS_ADDRESS=" + bus.address()},
                dir_ / "gcr-prompter.log");
  if (!wait_until([&] { return bus.has_owner("org.gnome.keyring.SystemPrompter"); })) {
    std::string log = read_log(dir_ / "gcr-prompter.log");
    daemon_.stop();
    throw std::runtime_error("gcr-prompter did not come up: " + log);
  }
}

Prompter::~Prompter() {
  daemon_.stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Keyring::~Keyring() {
  daemon_.stop();
  SessionBus& bus = SessionBus::get();
  // Waits for the bus to drop the name. A Keyring created next would otherwise take the old owner
  // for its own daemon and return too early.
  wait_until([&] { return !bus.has_owner("org.freedesktop.secrets"); });
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace qm::vault_password::testing
