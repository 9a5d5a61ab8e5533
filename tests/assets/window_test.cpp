// A real window (the shell's GTK back end under the test display) loads its page from a store image
// linked in the same way as the program's, under the page policy: an inline script runs only with
// the nonce it was served with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "assets/asset_store.h"
#include "assets/policy_report.h"
#include "shell/app.h"
#include "shell/fixture.h"
#include "shell/gtk/backend.h"

namespace qm::assets {

// The policy-check pages, linked in as a store image of their own.
const EmbeddedAssetStore& csp_window_store();

namespace {

// Serves the linked store and keeps what it answered for pages.
class StoreSource : public shell::AssetSource {
 public:
  shell::AssetResponse get(std::string_view request_path) const override {
    auto r = serve(csp_window_store(), request_path);
    shell::AssetResponse out{r.status, std::move(r.mime), {}, std::move(r.body)};
    for (auto& [name, value] : r.headers) {
      if (name == "Content-Security-Policy") {
        std::lock_guard lock(mutex_);
        policies_.push_back(value);
        pages_.push_back(out.body);
      }
      out.headers.emplace_back(std::move(name), std::move(value));
    }
    return out;
  }

  std::vector<std::string> policies() const {
    std::lock_guard lock(mutex_);
    return policies_;
  }
  std::vector<std::string> pages() const {
    std::lock_guard lock(mutex_);
    return pages_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> policies_;
  mutable std::vector<std::string> pages_;
};

// Ends the application if the page never reports.
class Watchdog {
 public:
  Watchdog(shell::App& app, std::chrono::seconds limit)
      : thread_([this, &app, limit] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) app.exit(3);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(PolicyInWindow, AnInlineScriptRunsOnlyWithTheNonceItWasServedWith) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test runs the tests under Xvfb)";

  auto source = std::make_shared<StoreSource>();
  shell::Context context = shell::testing::one_window_context("policy check");
  ASSERT_EQ(context.frontend_scheme, kFrontendScheme);
  context.assets = source;

  nlohmann::json report;
  shell::Builder builder;
  builder.invoke_handler([&](shell::Invoke& call) {
    if (call.name() != "report") return false;
    if (call.args()) report = *call.args();
    call.resolver().resolve_null();
    call.app().exit(0);
    return true;
  });
  auto app = std::move(builder).build(std::move(context), shell::gtk::make_backend());
  ASSERT_TRUE(app) << app.message();
  int code;
  {
    Watchdog watchdog(**app, std::chrono::seconds(60));
    code = (*app)->run();
  }
  ASSERT_EQ(code, 0) << "the page did not report";

  const auto policies = source->policies();
  ASSERT_EQ(policies.size(), 1u);
  expect_policy_held(report, policies[0], source->pages()[0]);
}

}  // namespace
}  // namespace qm::assets
