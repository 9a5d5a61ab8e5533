// A real Secret Service for the tests: a private D-Bus session bus (no service activation, so
// nothing starts unless a test starts it) and GNOME Keyring on it with an unlocked login collection
// in a temporary folder. Works as root and without a display. Every process started here runs in
// its own process group, dies with the test process, and is killed and reaped when stopped.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qm::vault_password::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  // argv[0] is looked up on PATH. `stdin_fd` and `extra_fd` (passed on as fd 3) may be -1;
  // standard output and error go to `log_file`.
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& log_file, int stdin_fd = -1, int extra_fd = -1);
  void stop();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The process-wide session bus of the test binary; started on first use, stopped at exit.
class SessionBus {
 public:
  static SessionBus& get();
  const std::string& address() const { return address_; }
  // True when some process owns the name on the bus.
  bool has_owner(const std::string& name);

  void stop();

 private:
  SessionBus();
  std::filesystem::path dir_;
  ChildProcess daemon_;
  std::string address_;
  void* connection_ = nullptr;  // GDBusConnection*: the bus connection libsecret shares with us
};

// GNOME Keyring serving the Secret Service on the session bus until destroyed.
class Keyring {
 public:
  // The login collection's password.
  static constexpr const char* kPassword = "test-keyring-password";

  Keyring();
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // Locks the login collection, as the desktop does when the session is locked; "" or the error.
  std::string lock();

 private:
  std::filesystem::path dir_;
  ChildProcess daemon_;
};

// GNOME's own prompter (the window in which a person types a keyring's password) on the session bus,
// showing its prompts on `display`, until destroyed.
class Prompter {
 public:
  explicit Prompter(const std::string& display);
  ~Prompter();
  Prompter(const Prompter&) = delete;
  Prompter& operator=(const Prompter&) = delete;

 private:
  std::filesystem::path dir_;
  ChildProcess daemon_;
};

}  // namespace qm::vault_password::testing
