// A headless application for the page-facing plugins' tests: the XDG folders point into a
// temporary folder, and the plugins answer the page of window "main" through the compiled access
// table (or, with `open_acl`, every window's page, to test handles across windows).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/paths.h"
#include "permissions/shell_acl.h"
#include "permissions/table.h"
#include "shell/fixture.h"
#include "support/temp_dir.h"

namespace qm::test {

class PluginAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (tmp_ / "runtime").c_str(), 1);
  }

  shell::testing::Harness build(shell::Builder builder, bool open_acl = false) {
    if (open_acl) {
      builder.acl([](std::string_view, const shell::Caller&) { return std::optional<shell::CommandScopes>(shell::CommandScopes{}); });
    } else {
      builder.acl(permissions::shell_acl(permissions::compiled_table()));
    }
    return shell::testing::build(std::move(builder));
  }

  // Calls a command from a window's page and waits for the answer.
  static shell::headless::CallPtr call(shell::testing::Harness& h, std::string_view command, const nlohmann::json& args,
                                       std::string_view window = "main") {
    auto c = h.page(window).invoke(command, args.dump());
    EXPECT_TRUE(h.wait(c)) << command << " got no answer";
    return c;
  }

  // A command that takes bytes: the raw body, the other arguments in "x-qm-args".
  static shell::headless::CallPtr call_with_bytes(shell::testing::Harness& h, std::string_view command,
                                                  const nlohmann::json& args, std::string bytes) {
    static const char* hex = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : args.dump()) {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
    auto c = h.page().invoke_raw(command, std::move(bytes), {{"x-qm-args", encoded}});
    EXPECT_TRUE(h.wait(c)) << command << " got no answer";
    return c;
  }

  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::filesystem::path data() const { return app_dirs().data; }

  TempDir tmp_{"qm-plugin"};
  std::filesystem::path home_;
};

}  // namespace qm::test
