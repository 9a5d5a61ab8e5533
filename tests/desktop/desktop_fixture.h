// The desktop application under a virtual display of its own, with its folders in a temporary
// home: what the desktop tests share.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/x11.h"

namespace qm::testing {

struct Windows {
  const TopWindow* splash = nullptr;
  const TopWindow* main = nullptr;
  std::vector<TopWindow> all;
};

inline Windows find_windows(const std::string& display) {
  Windows w;
  w.all = top_windows(display);
  for (const auto& t : w.all) {
    if (t.name != "Quillmoor") continue;
    if (t.width == 420 && t.height == 280) w.splash = &t;
    if (t.width == 800 && t.height == 600) w.main = &t;
  }
  return w;
}

// Reads a probe host's REPORT lines (the page's "probe_report" calls) until the page reports `step`;
// null when none comes in time.
inline nlohmann::json next_report(Child& app, std::string_view step,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    std::string line = app.read_line_starting("REPORT ", left);
    if (line.empty()) return nullptr;
    nlohmann::json report = nlohmann::json::parse(line.substr(7), nullptr, false);
    if (report.is_object() && report.value("step", "") == step) return report;
  }
}

// The main window as the X server sees it: the only shown window of the application that is no
// popup, once the splash screen is gone (none while there are two).
inline std::optional<TopWindow> main_window(const std::string& display) {
  std::optional<TopWindow> found;
  int count = 0;
  for (const auto& w : top_windows(display))
    if (w.name == "Quillmoor" && w.mapped && !w.override_redirect) {
      found = w;
      ++count;
    }
  if (count != 1) return std::nullopt;
  return found;
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
    home_ = std::filesystem::path(QM_BINARY_DIR) / "tests" / "desktop" / ("home-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    for (auto sub : {"config", "data", "cache", "runtime"}) std::filesystem::create_directories(home_ / sub);
    std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // `extra_env`: more NAME=value entries for the application.
  std::unique_ptr<Child> start(const std::string& exe, const std::string& log_name,
                               const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env{
        "DISPLAY=" + display_.name(),
        "HOME=" + (home_).string(),
        "XDG_CONFIG_HOME=" + (home_ / "config").string(),
        "XDG_DATA_HOME=" + (home_ / "data").string(),
        "XDG_CACHE_HOME=" + (home_ / "cache").string(),
        "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(),
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "NO_AT_BRIDGE=1",
    };
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // A session bus of its own, gone with the process.
    return std::make_unique<Child>(std::vector<std::string>{"dbus-run-session", "--", exe}, env,
                                   std::filesystem::path(QM_BINARY_DIR) / "tests" / "desktop" / log_name);
  }

  // "main" is shown and the splash screen is gone. (That the page did it, not the fail-safe, the
  // tests see from the page's own report of the bridge's answer.)
  bool splash_closed_and_main_shown() {
    return eventually(
        [&] {
          auto w = find_windows(display_.name());
          return !w.splash && w.main && w.main->mapped;
        },
        std::chrono::seconds(120));
  }

  // A top-level window of that title (a dialog, say) is shown.
  bool window_shown(const std::string& title) {
    return eventually(
        [&] {
          for (const auto& w : top_windows(display_.name()))
            if (w.mapped && !w.override_redirect && w.name == title) return true;
          return false;
        },
        std::chrono::seconds(60));
  }

  VirtualDisplay display_;
  std::filesystem::path home_;
};

// The probe host on the global API page, which runs the steps the test asks for.
class ApiPage : public Desktop {
 protected:
  // Started, once the page has told it it is listening.
  std::unique_ptr<Child> start_page(const std::string& log_name, std::vector<std::string> env = {}) {
    env.push_back(std::string("QM_PROBE_PAGES=") + QM_API_PAGES);
    auto app = start(QM_PROBE, log_name, env);
    nlohmann::json ready = next_report(*app, "ready");
    EXPECT_TRUE(ready.is_object()) << "the page never reported that it was ready";
    if (ready.is_object()) {
      EXPECT_FALSE(ready.contains("error")) << ready.dump();
      // The application's own pages, from the assets built in (the test host serves its own).
      EXPECT_EQ(ready["origin"], "quillmoor-app://localhost");
    }
    return app;
  }
  static void ask(Child& app, const nlohmann::json& request) { app.write_line("emit probe-do " + request.dump()); }
};

}  // namespace qm::testing
