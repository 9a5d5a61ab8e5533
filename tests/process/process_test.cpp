// Process control: exit with the page's code and restart, both after the application's exit work.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

// The restarted program inherits only the standard streams, even a descriptor opened without
// close-on-exec (as some libraries do). A child process does the exec; the shell it becomes
// reports whether it still holds that descriptor.
TEST(Restart, TheNewProgramHoldsNoDescriptorOfOurs) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);
  const std::string check = "if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo held; else echo free; fi";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    (void)exec_replace({"/bin/sh", "-c", check});
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(leaked);
  std::string said;
  char buf[64];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(said, "free\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace qm::plugins::process
