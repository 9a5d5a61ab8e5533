// Process control: exit with the page's code and restart, both after the application's exit work.
#include <gtest/gtest.h>

#include "plugins/process/process.h"
#include "support/plugin_app.h"

namespace qm::plugins::process {
namespace {

using nlohmann::json;

// Stands for the exit work of the plugins registered before process control.
class ExitWork : public shell::Plugin {
 public:
  explicit ExitWork(std::vector<std::string>& log) : log_(log) {}
  std::string name() const override { return "exit-work"; }
  void on_run_event(shell::App&, const shell::RunEvent& e) override {
    if (e.kind == shell::RunEvent::Kind::exit) log_.push_back("exit work");
  }

 private:
  std::vector<std::string>& log_;
};

class ProcessTest : public test::PluginAppTest {
 protected:
  shell::testing::Harness start() {
    shell::Builder b;
    b.plugin(std::make_unique<ExitWork>(log_));
    b.plugin(make_plugin([this](const std::vector<std::string>& argv) {
      log_.push_back("exec " + argv.front());
      return Status(fail("not in a test"));
    }));
    return build(std::move(b));
  }
  std::vector<std::string> log_;
};

TEST_F(ProcessTest, ExitEndsWithThePagesCode) {
  auto h = start();
  auto c = call(h, "plugin:process|exit", {{"code", 3}});
  EXPECT_TRUE(c->ok());
  ASSERT_TRUE(h.loop->pump_until([&] { return h.loop->quit_called(); }));
  EXPECT_EQ(h.loop->quit_code(), 3);
  EXPECT_EQ(log_, std::vector<std::string>{"exit work"});
}

TEST_F(ProcessTest, RestartRunsTheExitWorkThenStartsTheProgramAgain) {
  auto h = start();
  EXPECT_TRUE(call(h, "plugin:process|restart", json::object())->ok());
  ASSERT_TRUE(h.loop->pump_until([&] { return h.loop->quit_called(); }));
  EXPECT_EQ(log_, (std::vector<std::string>{"exit work", "exec " + current_exe().string()}));
  EXPECT_EQ(restart_command().front(), current_exe().string());
}

TEST_F(ProcessTest, ABadCodeIsRefused) {
  auto h = start();
  EXPECT_EQ(call(h, "plugin:process|exit", {{"code", "one"}})->error(), "argument `code` must be a whole number");
  EXPECT_EQ(call(h, "plugin:process|exit", {{"code", 1LL << 40}})->error(), "the exit code must fit in 32 bits");
  EXPECT_FALSE(h.loop->quit_called());
}

}  // namespace
}  // namespace qm::plugins::process
