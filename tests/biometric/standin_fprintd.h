// A private system bus (a dbus-daemon of the test's own) and a stand-in fprintd on it: one reader,
// the fingers the test enrols, and the verification results the test scripts.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/x11.h"

namespace qm::testing {

// dbus-daemon on a socket in `dir`, allowing everyone everything; stopped when destroyed.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir);
  const std::string& address() const { return address_; }
  bool ok() const { return !address_.empty(); }

 private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

class StandInFprintd {
 public:
  struct Status {
    std::string result;  // "verify-match", "verify-no-match", "verify-retry-scan", ...
    bool done;
  };

  // `statuses` are sent one after the other once a verification starts; none: the reader waits
  // for a finger that never comes.
  StandInFprintd(const std::string& bus_address, std::vector<std::string> enrolled, std::vector<Status> statuses);
  ~StandInFprintd();  // leaves the bus
  bool ok() const { return owned_; }

  // The device calls received, in order: "Claim <user>", "VerifyStart <finger>", "VerifyStop",
  // "Release", "ListEnrolledFingers <user>".
  std::vector<std::string> calls();
  // Waits for a call to arrive (polling, generous deadline).
  bool saw(const std::string& call);

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  void run(const std::string& address);

  std::vector<std::string> enrolled_;
  std::vector<Status> statuses_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  bool started_ = false, owned_ = false, claimed_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace qm::testing
