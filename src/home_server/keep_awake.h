// Keeping the computer awake while the home server serves. A plain thread ("keep-awake") asks the
// system not to sleep, reports whether that worked, and holds the request until it is told to stop.
// On Linux the request is a logind "sleep" inhibitor lock (the one systemd-inhibit takes): a file
// descriptor that blocks suspend for as long as it is open; the display may still turn off.
#pragma once

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "core/thread.h"

namespace qm::home_server {

// The system's stay-awake request, behind an interface so tests can observe it.
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // Asks the system not to sleep until release(); false when it refused.
  virtual bool inhibit() = 0;
  // Withdraws the request made by a successful inhibit().
  virtual void release() = 0;
};

// logind's Inhibit("sleep", ..., "block") over the system D-Bus.
std::shared_ptr<SleepInhibitor> logind_sleep_inhibitor();

// The keep-awake thread's stop channel: stop() or the sender's drop ends the wait.
class KeepAwakeStop {
 public:
  void stop();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The thread's body: inhibit, report, and (after a success) hold until stopped, then release.
void keep_awake_thread(SleepInhibitor& inhibitor, std::promise<bool> result, KeepAwakeStop& stop);

struct KeepAwakeHandle {
  std::shared_ptr<KeepAwakeStop> stop;
  Thread thread;
};

// Signals the thread and waits for it to end.
void stop_keep_awake(KeepAwakeHandle& handle);

}  // namespace qm::home_server
