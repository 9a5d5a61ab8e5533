/*
 * Answers each command with a fact about the system as JSON text. call() is handed to the shared
 * fixed-reply plugin and chooses between constants and values read from the environment, the
 * kernel or the os-release file. A value that cannot be read becomes an empty string, null or
 * `unknown` rather than an error.
 */
#include "plugins/os/os.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "plugins/call_args/call_args.h"
#include "plugins/fixed_reply/fixed_reply.h"

namespace qm::plugins::os {

namespace {

// The architecture this program was built for, in the names the page knows.
constexpr const char* kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__)
    "powerpc64";
#elif defined(__s390x__)
    "s390x";
#else
    "unknown";
#endif

std::string text(const std::string& value) { return json_text(nlohmann::json(value)); }

std::string hostname() {
  // gethostname may leave a truncated name unterminated; the zeroed buffer and the length one
  // short of its size keep the last byte zero.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// A value of the os-release file, unquoted.
std::optional<std::string> os_release_value(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The size test ensures that `line[key.size()]` exists, and the `=` test keeps the key from
    // matching a longer one that begins with it.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
    std::string value = line.substr(key.size() + 1);
    // Only a matching pair is removed, so "24.04" in quotes gives 24.04. The length test stops a
    // lone quote from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> locale_tag(std::string_view name) {
  // The cut comes before the test, so `C.UTF-8` becomes `C` and gives no tag, while `de_DE@euro`
  // gives `de-DE`.
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string tag(name);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

std::optional<std::string> current_locale() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // The first variable that is set and not empty decides, even without a tag: LC_ALL=C gives
    // none although LANG may name a language.
    if (value && *value) return locale_tag(value);
  }
  return std::nullopt;
}

std::string os_version(const std::string& os_release_path) {
  if (auto version = os_release_value(os_release_path, "VERSION_ID")) return *version;
  struct utsname names {};
  if (::uname(&names) == 0) return names.release;
  return "unknown";
}

std::optional<Result<std::string>> call(std::string_view command) {
  if (command == "platform" || command == "os_type") return Result<std::string>(text("linux"));
  if (command == "family") return Result<std::string>(text("unix"));
  if (command == "arch") return Result<std::string>(text(kArch));
  if (command == "exe_extension") return Result<std::string>(text(""));
  if (command == "version") return Result<std::string>(text(os_version()));
  if (command == "hostname") return Result<std::string>(text(hostname()));
  if (command == "locale") {
    auto tag = current_locale();
    return Result<std::string>(tag ? text(*tag) : std::string("null"));
  }
  return std::nullopt;
}

std::unique_ptr<shell::Plugin> make_plugin() { return make_fixed_reply_plugin(std::string(kPluginName), call); }

}  // namespace qm::plugins::os
