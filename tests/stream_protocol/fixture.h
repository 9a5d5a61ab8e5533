// A headless application that serves the "quillstream" scheme and answers "stream_reply" the way the
// command table does, with a page that listens to "quillstream-range".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "shell/fixture.h"
#include "stream_protocol/stream.h"

namespace qm::stream_protocol::testing {

// The origin of the harness's pages, the only one the scheme answers.
inline constexpr std::string_view kOwnOrigin = "quillmoor-app://localhost";

struct StreamHarness {
  shell::testing::Harness h;
  std::shared_ptr<StreamState> state;

  explicit StreamHarness(std::chrono::milliseconds timeout = std::chrono::minutes(10)) {
    state = std::make_shared<StreamState>();
    state->request_timeout = timeout;
    shell::Builder builder;
    builder.manage(state);
    register_stream_scheme(builder);
    builder.invoke_handler([](shell::Invoke& call) {
      if (call.name() != "stream_reply") return false;
      auto* s = call.app().state<StreamState>();
      auto status = stream_reply(*s, call.payload());
      if (status) call.resolver().resolve_null();
      else call.resolver().reject(status.message());
      return true;
    });
    h = shell::testing::build(std::move(builder));
    page().listen(std::string(kRangeEvent));
  }

  shell::headless::Page& page() { return h.page(); }
  bool wait(const shell::headless::CallPtr& call) { return h.wait(call); }
  bool pump_until(const std::function<bool()>& done) { return h.loop->pump_until(done); }

  // A media element's request for `path`, with a "range" header unless `range` is empty.
  shell::headless::CallPtr request(const std::string& path, const std::string& range = {}) {
    shell::Headers headers;
    if (!range.empty()) headers.emplace_back("Range", range);
    return page().fetch("quillstream://localhost" + path, "GET", std::move(headers));
  }

  // Waits for the `n`th "quillstream-range" event (0-based) and returns its payload.
  nlohmann::json ask(size_t n) {
    EXPECT_TRUE(pump_until([&] { return page().events().size() > n; })) << "no event " << n;
    if (page().events().size() <= n) return {};
    return page().events()[n].payload;
  }

  // The page's answer through "stream_reply"; waits for the command's own reply.
  shell::headless::CallPtr reply(shell::Headers headers, std::string bytes = {}) {
    auto call = page().invoke_raw("stream_reply", std::move(bytes), std::move(headers));
    EXPECT_TRUE(wait(call));
    return call;
  }
};

inline std::string header(const shell::headless::Call& call, std::string_view name) {
  return std::string(shell::find_header(call.headers, name).value_or("<absent>"));
}

}  // namespace qm::stream_protocol::testing
