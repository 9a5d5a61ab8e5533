/*
 * Passes records to the registered sinks. The level is an atomic read without a lock; the sink
 * list has a mutex, held only to change or copy it. Capture is a sink that registers itself, sets
 * the level to trace and puts the old level back at its end.
 */
#include "core/log.h"

#include <algorithm>

namespace qm::log {

// The inline enabled in the header declares this variable by name, so it needs external linkage
// and this exact type.
std::atomic<int> g_level{static_cast<int>(Level::off)};

namespace {
std::mutex g_sinks_mutex;
std::vector<std::shared_ptr<Sink>>& sinks() {
  static std::vector<std::shared_ptr<Sink>> s;
  return s;
}
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "?";
}

void add_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sinks_mutex);
  sinks().push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  std::lock_guard lock(g_sinks_mutex);
  auto& s = sinks();
  s.erase(std::remove(s.begin(), s.end(), sink), s.end());
}

void set_level(Level l) { g_level.store(static_cast<int>(l)); }
Level level() { return static_cast<Level>(g_level.load()); }

void write(Level l, std::string_view target, std::string message) {
  if (!enabled(l)) return;
  Record record{l, std::string(target), std::move(message)};
  std::vector<std::shared_ptr<Sink>> current;
  {
    std::lock_guard lock(g_sinks_mutex);
    // The sinks run on a copy, outside the lock, so a sink may change the list without a deadlock.
    // One removed meanwhile may still receive this record; the copy keeps it alive.
    current = sinks();
  }
  for (auto& sink : current) sink->write(record);
}

class Capture::Impl final : public Sink {
 public:
  void write(const Record& r) override {
    std::lock_guard lock(mutex);
    records.push_back(r);
  }
  mutable std::mutex mutex;
  std::vector<Record> records;
};

// previous_ takes the level before the body sets trace. Captures that overlap must end in reverse
// order, or the level put back is a stale one.
Capture::Capture() : impl_(std::make_shared<Impl>()), previous_(level()) {
  add_sink(impl_);
  set_level(Level::trace);
}

Capture::~Capture() {
  remove_sink(impl_);
  set_level(previous_);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::vector<std::string> Capture::messages(Level l, std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (r.level == l && (target.empty() || r.target == target)) out.push_back(r.message);
  return out;
}

bool Capture::contains(std::string_view needle) const {
  for (const auto& r : records())
    if (r.message.find(needle) != std::string::npos) return true;
  return false;
}

void Capture::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

}  // namespace qm::log
