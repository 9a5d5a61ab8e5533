/*
 * Holds a logind sleep inhibitor as an open file descriptor and runs the thread that owns it. The
 * thread takes the inhibitor, reports the result through a promise, waits on the stop channel and
 * then closes the descriptor; stopping signals that channel and joins.
 */
#include "home_server/keep_awake.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace qm::home_server {

namespace {

class LogindInhibitor final : public SleepInhibitor {
 public:
  bool inhibit() override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
      g_clear_error(&error);
      return false;
    }
    GUnixFDList* fds = nullptr;
    // The call blocks its thread for up to 5000 ms waiting for the reply.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep", "Quillmoor", "Serving your devices on the home network", "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
    g_object_unref(bus);
    int fd = -1;
    if (reply && fds) {
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      // The reply carries an index into the descriptor list, not a descriptor. g_unix_fd_list_get
      // returns a duplicate, which stays open after the list is released and must be closed here.
      fd = g_unix_fd_list_get(fds, index, &error);
    }
    if (reply) g_variant_unref(reply);
    if (fds) g_object_unref(fds);
    g_clear_error(&error);
    if (fd < 0) return false;
    std::lock_guard lock(mutex_);
    // A repeated inhibit closes the older descriptor only once the new one is in hand, so the
    // request never lapses.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return true;
  }

  void release() override {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  ~LogindInhibitor() override { release(); }

 private:
  std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace

std::shared_ptr<SleepInhibitor> logind_sleep_inhibitor() { return std::make_shared<LogindInhibitor>(); }

void KeepAwakeStop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void KeepAwakeStop::wait() {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and a stop() that came before the wait.
  cv_.wait(lock, [&] { return stopped_; });
}

void keep_awake_thread(SleepInhibitor& inhibitor, std::promise<bool> result, KeepAwakeStop& stop) {
  bool held = inhibitor.inhibit();
  // Reported before the wait, since the starter blocks on this value.
  result.set_value(held);
  if (!held) return;
  stop.wait();
  inhibitor.release();
}

void stop_keep_awake(KeepAwakeHandle& handle) {
  if (handle.stop) handle.stop->stop();
  if (handle.thread.joinable()) handle.thread.join();
}

}  // namespace qm::home_server
