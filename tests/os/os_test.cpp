// The OS-information plugin's commands as the page calls them, against what this system reports.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "permissions/shell_acl.h"
#include "permissions/table.h"
#include "plugins/os/os.h"
#include "shell/fixture.h"

namespace qm::plugins::os {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the plugin's commands through a shell built for the test and compares each reply with what
// gethostname, uname and os_version give in the same process, so the expected values follow the
// machine. The rules for locale names and release files are then checked on locale_tag and
// os_version directly, with fixed input. EnvVar pins the locale variables meanwhile, because the
// answer depends on them. The last test replaces the permissive access check with the compiled
// table and sees a call refused.
std::string this_hostname() {
  // Zeroed and one byte longer than HOST_NAME_MAX; gethostname is given one byte less than the
  // size, so a final zero byte remains whatever the name's length.
  char name[HOST_NAME_MAX + 1] = {};
  EXPECT_EQ(::gethostname(name, sizeof name - 1), 0);
  return name;
}

std::string machine() {
  struct utsname names {};
  EXPECT_EQ(::uname(&names), 0);
  return names.machine;
}

// Restores an environment variable when the test ends.
class EnvVar {
 public:
  // A null value unsets the variable. The old value is copied before the change because setenv may
  // invalidate the pointer getenv returned; if there was none, old_ stays empty and the destructor
  // unsets the variable again.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Held as a pointer, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Os, EveryCommandAnswersWhatTheSystemReports) {
  // LC_ALL is cleared so that the machine's own setting cannot decide the answer. The other two
  // differ, so the expected de-AT shows LC_MESSAGES winning over LANG.
  EnvVar all("LC_ALL", nullptr), messages("LC_MESSAGES", "de_AT.UTF-8@euro"), lang("LANG", "en_GB.UTF-8");
  shell::Builder builder;
  // Admitted as a grant would admit them: the application's pages have none.
  builder.plugin(make_plugin()).acl(
      [](std::string_view, const shell::Caller&) { return std::optional(shell::CommandScopes{}); });
  auto h = shell::testing::build(std::move(builder));
  const json cases[][2] = {
      {"platform", "linux"},
      {"os_type", "linux"},
      {"family", "unix"},
      {"exe_extension", ""},
      {"arch", machine() == "i686" ? "x86" : machine()},
      {"hostname", this_hostname()},
      {"version", os_version()},
      {"locale", "de-AT"},
  };
  for (const auto& [command, expected] : cases) {
    auto call = h.page("main").invoke("plugin:os|" + command.get<std::string>(), "{}");
    ASSERT_TRUE(h.wait(call)) << command;
    ASSERT_TRUE(call->ok()) << command << ": " << call->error();
    EXPECT_EQ(json::parse(call->body), expected) << command;
  }
  EXPECT_FALSE(os_version().empty());

  // Without any locale named, the page gets null.
  EnvVar no_messages("LC_MESSAGES", nullptr), no_lang("LANG", nullptr);
  // The same shell gave de-AT above, so the locale has to be read at each call and not kept from
  // start-up.
  auto none = h.page("main").invoke("plugin:os|locale", "{}");
  ASSERT_TRUE(h.wait(none));
  EXPECT_EQ(none->body, "null");
}

TEST(Os, LocaleNamesBecomeLanguageTags) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"en_US.UTF-8", "en-US"}, {"de_AT.UTF-8@euro", "de-AT"}, {"fr", "fr"}, {"sr_RS@latin", "sr-RS"},
      {"C", std::nullopt},      {"C.UTF-8", std::nullopt},     {"POSIX", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [name, tag] : cases) EXPECT_EQ(locale_tag(name), tag) << name;
}

TEST(Os, TheVersionIsTheDistributionsThenTheKernels) {
  // The process id keeps test processes running side by side out of each other's folder.
  const fs::path dir = fs::path(QM_BINARY_DIR) / "tests" / "os" / ("release-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::pair<const char*, const char*> files[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12"},
      {"VERSION_ID=24.04\n", "24.04"},
      {"VERSION_ID_LIKE=9\nID=arch\n", nullptr},
  };
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  for (const auto& [content, version] : files) {
    // The temporary stream closes at the end of the statement, so os_version reads the finished
    // file; each round truncates the one before.
    std::ofstream(dir / "os-release") << content;
    // A null version means the kernel release is expected: VERSION_ID_LIKE=9 must not pass for
    // VERSION_ID.
    EXPECT_EQ(os_version((dir / "os-release").string()), version ? version : names.release) << content;
  }
  EXPECT_EQ(os_version((dir / "missing").string()), names.release);
  fs::remove_all(dir);
}

TEST(Os, ThePagesAreNotGrantedItsCommands) {
  shell::Builder builder;
  builder.plugin(make_plugin()).acl(permissions::shell_acl(permissions::compiled_table()));
  auto h = shell::testing::build(std::move(builder));
  auto call = h.page("main").invoke("plugin:os|platform", "{}");
  ASSERT_TRUE(h.wait(call));
  EXPECT_EQ(call->error(), "Command plugin:os|platform not allowed by ACL");
}

}  // namespace
}  // namespace qm::plugins::os
