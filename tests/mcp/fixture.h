// A running MCP state on a private runtime with a fake page and a temporary configuration folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "mcp/commands.h"
#include "mcp/http.h"
#include "net_runtime/runtime.h"
#include "support/temp_dir.h"

namespace qm::mcp::test {

inline constexpr const char* kPageScheme = "quillmoor-app";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { make_state(McpTimings{}); }

  // Shorter waits for the cases that exercise them.
  void make_state(McpTimings timings) {
    if (state_) {
      (void)mcp_server_stop(*state_);
      state_.reset();
    }
    McpHost host;
    host.emit = [page = page_](std::string_view event, std::string json) { return page->emit(event, std::move(json)); };
    host.config_dir = [dir = config_.path()]() -> Result<std::filesystem::path> { return dir / "config"; };
    host.runtime = runtime_.get();
    host.page_scheme = kPageScheme;
    host.page_host = "quillmoor.localhost";
    host.timings = timings;
    state_ = McpState::create(std::move(host));
    page_->attach(state_);
  }

  void TearDown() override {
    if (state_) (void)mcp_server_stop(*state_);
    runtime_->stop();
    page_->stop();
  }

  // Starts the server; the page answers every request with the JSON-RPC echo of its body.
  McpServerInfo start() {
    auto info = mcp_server_start(*state_);
    EXPECT_TRUE(info) << info.message();
    return info.value();
  }

  HeaderList auth(const McpServerInfo& info, HeaderList more = {}) {
    more.insert(more.begin(), {"Authorization", "Bearer " + *info.token});
    return more;
  }

  std::filesystem::path connection_file() const { return config_ / "config" / "mcp.json"; }

  qm::test::TempDir config_{"qm-mcp"};
  std::shared_ptr<FakePage> page_ = std::make_shared<FakePage>();
  std::unique_ptr<net::Runtime> runtime_ = std::make_unique<net::Runtime>(net::Runtime::Options{"mcp-test", 2});
  std::shared_ptr<McpState> state_;
};

}  // namespace qm::mcp::test
