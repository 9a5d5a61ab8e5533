// Shared helpers of the text-engine tests: temporary folders, a recording generation channel and
// tiny models.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local_ai/progress/gen_event.h"
#include "support/tiny_gguf.h"

namespace qm::local_ai::test {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    static int counter = 0;
    path = fs::temp_directory_path() / ("qm-engine-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Points XDG_DATA_HOME at a temporary folder for one test; the model store is below it.
struct ScopedDataHome {
  TempDir dir;
  std::optional<std::string> saved;
  ScopedDataHome() {
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved = v;
    ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
  }
  ~ScopedDataHome() {
    if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  fs::path store() const { return dir.path / "com.quillmoor.quillmoor" / "local-models"; }
};

// Records every event of one generation, in order, from any thread.
class EventLog : public GenEventSink {
 public:
  // Runs on the sending thread for each event before it is recorded (tests block or cancel there).
  std::function<void(const GenEvent&)> on_event;

  void send(GenEvent event) override {
    if (on_event) on_event(event);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  GenChannel channel() {
    return [this](const GenEvent& e) {
      send(e);
      return true;
    };
  }
  std::vector<GenEvent> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Waits (generously; this is no timing assertion) until `pred` holds over the events.
  bool wait_until(const std::function<bool(const std::vector<GenEvent>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  bool wait_final() {
    return wait_until([](const auto& ev) {
      return !ev.empty() && (std::holds_alternative<GenDone>(ev.back().kind) || std::holds_alternative<GenError>(ev.back().kind));
    });
  }
  std::string text() const {
    std::string out;
    for (const auto& e : events())
      if (auto* t = std::get_if<GenToken>(&e.kind)) out += t->text;
    return out;
  }
  std::vector<std::string> tokens() const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (auto* t = std::get_if<GenToken>(&e.kind)) out.push_back(t->text);
    return out;
  }
  std::optional<GenEvent> last() const {
    auto ev = events();
    if (ev.empty()) return std::nullopt;
    return ev.back();
  }
  std::vector<GenProgress> progress(GenStage stage) const { return progress_of(events(), stage); }
  // For predicates of wait_until, which run with the log's lock held.
  static std::vector<GenProgress> progress_of(const std::vector<GenEvent>& events, GenStage stage) {
    std::vector<GenProgress> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<GenProgress>(&e.kind); p && p->stage == stage) out.push_back(*p);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<GenEvent> events_;
};

inline qm::test::TinyGgufOptions tiny_options() {
  qm::test::TinyGgufOptions o;
  o.n_layer = 2;
  o.n_embd = 64;
  o.n_head = 4;
  o.n_head_kv = 4;
  o.n_ff = 128;
  o.special_tokens = {"<|im_start|>", "<|im_end|>"};
  return o;
}

}  // namespace qm::local_ai::test
