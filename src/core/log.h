// The levelled log facade. One target per module ("quill_moor_lib::local_ai::engine", ...).
// The process starts with no sink and the level off, so nothing is written until a sink is added
// (tests add a capturing one and assert exact texts). Never pass secrets to it.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qm::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

std::string_view level_name(Level level);

inline constexpr std::string_view kLib = "quill_moor_lib";

struct Record {
  Level level;
  std::string target;
  std::string message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
void set_level(Level level);
Level level();
inline bool enabled(Level l) { extern std::atomic<int> g_level; return static_cast<int>(l) >= g_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string message);

template <typename... A>
void at(Level l, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(l)) write(l, target, fmt::format(f, std::forward<A>(args)...));
}
template <typename... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { at(Level::error, t, f, std::forward<A>(a)...); }
template <typename... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { at(Level::warn, t, f, std::forward<A>(a)...); }
template <typename... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { at(Level::info, t, f, std::forward<A>(a)...); }
template <typename... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { at(Level::debug, t, f, std::forward<A>(a)...); }
template <typename... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { at(Level::trace, t, f, std::forward<A>(a)...); }

// For tests: installs itself and lowers the level to trace for its lifetime, keeps every record.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Messages of the records of one level (and target, when given).
  std::vector<std::string> messages(Level level, std::string_view target = {}) const;
  bool contains(std::string_view needle) const;  // any record's text contains it
  void clear();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
  Level previous_;
};

}  // namespace qm::log
