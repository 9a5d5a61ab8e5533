// A running bridge on a private runtime, and a fake page that records every event and answers
// "plugins://request" on a thread of its own, as the real page does through "plugin_bridge_respond".
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/http.h"
#include "net_runtime/runtime.h"
#include "plugins/commands.h"
#include "support/recording_page.h"

namespace qm::plugins::test {

using mcp::test::HeaderList;
using mcp::test::Reply;
using mcp::test::request;
using Verb = boost::beast::http::verb;

class PluginPage : public qm::test::RecordingPage<PluginBridgeState> {
 public:
  // Gets the parsed "plugins://request" payload; none: never answers.
  using Answer = std::function<std::optional<std::string>(const nlohmann::json& request)>;

  PluginPage() : RecordingPage("plugins://request") {}

  // The stored callback owns `answer` and replies under the id taken from the request, which is
  // what pairs the two. An empty optional sends nothing, leaving the request unanswered.
  void set_answer(Answer answer) {
    set_respond([answer = std::move(answer)](PluginBridgeState& state, const std::string& text) {
      auto request = nlohmann::json::parse(text);
      if (auto reply = answer(request)) plugin_bridge_respond(state, request["id"].get<std::string>(), std::move(*reply));
    });
  }
  // Waits until the last "plugins://sessions" payload satisfies `done`.
  bool wait_sessions(const std::function<bool(const nlohmann::json&)>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for(
        [&](const std::vector<Event>& events) {
          // Searches from the newest event back and lets the first sessions payload found decide.
          // An older payload that satisfied `done` does not count once a later one has replaced
          // it.
          for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->name == "plugins://sessions") return done(it->payload());
          }
          return false;
        },
        limit);
  }
};

inline constexpr const char* kPageScheme = "quillmoor-app";

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { make_state(PluginTimings{}); }

  // May be called again from a test to swap in other timings. The old bridge is stopped before its
  // state is released, while the page and the runtime are kept.
  void make_state(PluginTimings timings) {
    if (state_) {
      (void)plugin_bridge_stop(*state_);
      state_.reset();
    }
    PluginHost host;
    // Captures its own shared_ptr to the page, so the page lives as long as this callback does.
    // The runtime below is a raw pointer and has to outlive the state.
    host.emit = [page = page_](std::string_view event, std::string json) { return page->emit(event, std::move(json)); };
    host.runtime = runtime_.get();
    host.page_scheme = kPageScheme;
    host.page_host = "quillmoor.localhost";
    host.timings = timings;
    state_ = std::make_shared<PluginBridgeState>(std::move(host));
    page_->attach(state_);
  }

  // The bridge is stopped first, while its runtime is still running, and the page last.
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

  // Puts the Authorization header ahead of the caller's. The fixture never fills `token_`, so a
  // test assigns it first.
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
