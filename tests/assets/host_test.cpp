// The application's own start on a virtual display, serving the policy-check pages: the "main"
// window's page runs an inline script only with the nonce it was served with.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "assets/policy_report.h"
#include "core/ids.h"
#include "desktop/x11.h"

namespace qm::assets {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PolicyInTheApplication, TheMainPageRunsAnInlineScriptOnlyWithItsNonce) {
  testing::VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  const fs::path home = fs::temp_directory_path() / ("qm-assets-host-" + uuid_v4());
  for (auto sub : {"config", "data", "cache", "runtime"}) fs::create_directories(home / sub);
  fs::permissions(home / "runtime", fs::perms::owner_all);

  std::vector<std::string> env{
      "DISPLAY=" + display.name(),
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "NO_AT_BRIDGE=1",
  };
  std::string policy, page, report_line;
  {
    testing::Child host({"dbus-run-session", "--", QM_POLICY_HOST}, env, home / "host.log");
    ASSERT_TRUE(host.running());
    // The main window's page is served (with its policy) before it reports.
    for (int i = 0; i < 4 && (policy.empty() || page.empty()); ++i) {
      auto line = host.read_line_starting("P", 30s);
      if (line.starts_with("POLICY /app/ ")) policy = line.substr(13);
      if (line.starts_with("PAGE /app/ ")) page = line.substr(11);
    }
    report_line = host.read_line_starting("REPORT ", 30s);
    host.write_line("quit");
    EXPECT_EQ(host.wait(20s), 0);
  }
  std::error_code ec;
  fs::remove_all(home, ec);

  ASSERT_FALSE(policy.empty()) << "the main page was not served with a policy";
  ASSERT_FALSE(report_line.empty()) << "the page did not report";
  EXPECT_EQ(page, "placeholder-replaced");
  expect_policy_held(nlohmann::json::parse(report_line.substr(7)), policy, "");
}

}  // namespace
}  // namespace qm::assets
