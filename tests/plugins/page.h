// A running bridge on a private runtime, and a fake page that records every event and answers
// "plugins://request" on a thread of its own, as the real page does through "plugin_bridge_respond".
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/http.h"
#include "net_runtime/runtime.h"
#include "plugins/commands.h"

namespace qm::plugins::test {

using mcp::test::HeaderList;
using mcp::test::Reply;
using mcp::test::request;
using Verb = boost::beast::http::verb;

class PluginPage {
 public:
  struct Event {
    std::string name;
    std::string text;
    nlohmann::json payload() const { return nlohmann::json::parse(text); }
  };
  // Gets the parsed "plugins://request" payload; none: never answers.
  using Answer = std::function<std::optional<std::string>(const nlohmann::json& request)>;

  PluginPage() : worker_([this] { run(); }) {}
  ~PluginPage() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  void attach(std::weak_ptr<PluginBridgeState> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  void set_answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  void fail_emissions(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }

  Status emit(std::string_view name, std::string json) {
    std::lock_guard lock(mutex_);
    if (fail_) return qm::fail("the page is gone");
    if (name == "plugins://request") work_.push_back(json);
    events_.push_back({std::string(name), std::move(json)});
    cv_.notify_all();
    return ok();
  }

  std::vector<nlohmann::json> payloads(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e.payload());
    }
    return out;
  }
  size_t count(const std::string& name) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& e : events_) n += e.name == name;
    return n;
  }
  bool wait_count(const std::string& name, size_t want, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      size_t n = 0;
      for (const auto& e : events_) n += e.name == name;
      return n >= want;
    });
  }
  // Waits until the last "plugins://sessions" payload satisfies `done`.
  bool wait_sessions(const std::function<bool(const nlohmann::json&)>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (it->name == "plugins://sessions") return done(it->payload());
      }
      return false;
    });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !work_.empty(); });
      if (stopping_) return;
      std::string text = std::move(work_.front());
      work_.pop_front();
      auto answer = answer_;
      auto state = state_.lock();
      lock.unlock();
      if (answer && state) {
        auto request = nlohmann::json::parse(text);
        if (auto reply = answer(request)) plugin_bridge_respond(*state, request["id"].get<std::string>(), std::move(*reply));
      }
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::deque<std::string> work_;
  Answer answer_;
  std::weak_ptr<PluginBridgeState> state_;
  bool fail_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

inline constexpr const char* kPageScheme = "quillmoor-app";

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { make_state(PluginTimings{}); }

  void make_state(PluginTimings timings) {
    if (state_) {
      (void)plugin_bridge_stop(*state_);
      state_.reset();
    }
    PluginHost host;
    host.emit = [page = page_](std::string_view event, std::string json) { return page->emit(event, std::move(json)); };
    host.runtime = runtime_.get();
    host.page_scheme = kPageScheme;
    host.page_host = "quillmoor.localhost";
    host.timings = timings;
    state_ = std::make_shared<PluginBridgeState>(std::move(host));
    page_->attach(state_);
  }

  void TearDown() override {
    if (state_) (void)plugin_bridge_stop(*state_);
    runtime_->stop();
    page_->stop();
  }

  PluginBridgeInfo start() {
    auto info = plugin_bridge_start(*state_);
    EXPECT_TRUE(info) << info.message();
    return info.value();
  }

  HeaderList auth(HeaderList more = {}) const {
    more.insert(more.begin(), {"Authorization", "Bearer " + token_});
    return more;
  }

  std::shared_ptr<PluginPage> page_ = std::make_shared<PluginPage>();
  std::unique_ptr<net::Runtime> runtime_ = std::make_unique<net::Runtime>(net::Runtime::Options{"plugins-test", 2});
  std::shared_ptr<PluginBridgeState> state_;
  std::string token_;
};

}  // namespace qm::plugins::test
