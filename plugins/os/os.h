// The OS-information plugin ("os"): facts about the system the application runs on, read from the
// system at each call. The page's own line ending needs no call (its script knows it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/plugin.h"

namespace qm::plugins::os {

inline constexpr std::string_view kPluginName = "os";

// The language tag ("en-US") of a POSIX locale name ("en_US.UTF-8@euro"); none for the C and POSIX
// locales and for names that carry no language.
std::optional<std::string> locale_tag(std::string_view posix_name);

// The person's locale as the environment names it (LC_ALL, LC_MESSAGES, then LANG), as a tag.
std::optional<std::string> current_locale();

// The distribution's version ("VERSION_ID" of the os-release file), else the kernel's release.
std::string os_version(const std::string& os_release_path = "/etc/os-release");

// The reply (JSON text) of one of the plugin's commands, or nothing when `command` is not one of them.
std::optional<Result<std::string>> call(std::string_view command);

std::unique_ptr<shell::Plugin> make_plugin();

}  // namespace qm::plugins::os
