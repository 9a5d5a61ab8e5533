// A stand-in for the page in server tests: records every event it is sent and answers the server's
// forwarded requests on a thread of its own, as the real page answers through a command. Emission can
// be made to fail. Payloads are kept as text and parsed when asked for, so that huge requests cost
// the page no more than they must.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"

namespace qm::test {

// `State` is the server's state the answers go to; `request_event` names the event that carries a
// forwarded request; `respond` hands one request's payload text to the server (and decides whether
// and what to answer).
template <typename State>
class RecordingPage {
 public:
  struct Event {
    std::string name;
    std::string text;
    nlohmann::json payload() const { return nlohmann::json::parse(text); }
  };
  using Respond = std::function<void(State& state, const std::string& request_text)>;

  explicit RecordingPage(std::string request_event) : request_event_(std::move(request_event)), worker_([this] { run(); }) {}
  ~RecordingPage() { stop(); }
  RecordingPage(const RecordingPage&) = delete;
  RecordingPage& operator=(const RecordingPage&) = delete;

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // The state the answers go to (set once the state exists).
  void attach(std::weak_ptr<State> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  void fail_emissions(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }

  Status emit(std::string_view name, std::string json) {
    std::lock_guard lock(mutex_);
    if (fail_) return qm::fail("the page is gone");
    if (name == request_event_) work_.push_back(json);
    events_.push_back({std::string(name), std::move(json)});
    cv_.notify_all();
    return ok();
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<nlohmann::json> payloads(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events()) {
      if (e.name == name) out.push_back(e.payload());
    }
    return out;
  }
  size_t count(const std::string& name) const {
    size_t n = 0;
    for (const auto& e : events()) n += e.name == name;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // Waits until `done` holds over the events so far.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return done(events_); });
  }
  bool wait_count(const std::string& name, size_t want, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for(
        [&](const std::vector<Event>& events) {
          size_t n = 0;
          for (const auto& e : events) n += e.name == name;
          return n >= want;
        },
        limit);
  }

 protected:
  void set_respond(Respond respond) {
    std::lock_guard lock(mutex_);
    respond_ = std::move(respond);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !work_.empty(); });
      if (stopping_) return;
      std::string text = std::move(work_.front());
      work_.pop_front();
      auto respond = respond_;
      auto state = state_.lock();
      lock.unlock();
      if (respond && state) respond(*state, text);
      lock.lock();
    }
  }

  const std::string request_event_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::deque<std::string> work_;
  Respond respond_;
  std::weak_ptr<State> state_;
  bool fail_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace qm::test
