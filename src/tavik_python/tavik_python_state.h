// The decision-model Python server's state: the one server slot and the recorded process id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/thread.h"
#include "job_process/spawn.h"

namespace qm::tavik_python {

// The running server's process id, behind its own short-held lock, so the exit clean-up can read it
// while a command holds the server slot.
struct RecordedPid {
  std::mutex mutex;
  std::optional<uint32_t> pid;
};

// One running server. Dropping it stops it (see `stop_tavik_server`), so a server that is replaced
// or discarded never keeps running.
struct TavikServer {
  TavikServer() = default;
  TavikServer(const TavikServer&) = delete;
  TavikServer& operator=(const TavikServer&) = delete;
  ~TavikServer();

  job_process::ChildProcess child;
  uint16_t port = 0;
  std::string key;  // never logged, never put in a message
  std::string interpreter;
  std::string run;
  std::filesystem::path work_folder;
  std::shared_ptr<RecordedPid> recorded;
  // The thread that started the child (the child dies with it) and the signal that lets it end.
  Thread keeper;
  std::shared_ptr<std::promise<void>> release;
  bool stopped = false;
};

struct TavikPythonState {
  std::shared_ptr<RecordedPid> recorded = std::make_shared<RecordedPid>();
  // Held by every command for its whole run: requests, starts and stops happen one at a time.
  std::mutex slot_lock;
  std::unique_ptr<TavikServer> server;  // guarded by slot_lock
};

}  // namespace qm::tavik_python
