// The saved file scope ".persisted-scope" in the application's data folder, and the plugin that
// puts it back into the scope at start and saves the scope after every change.
//
// Layout, little-endian, nothing before or after: the allowed patterns, then the forbidden ones;
// each list is an unsigned 64-bit count followed by that many texts, each an unsigned 64-bit byte
// length followed by that many bytes of UTF-8.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugin.h"

namespace qm::file_scope {

inline constexpr std::string_view kPersistedScopeFile = ".persisted-scope";

struct PersistedScope {
  std::vector<std::string> allowed;
  std::vector<std::string> forbidden;
  bool operator==(const PersistedScope&) const = default;
};

// None when the bytes do not follow the layout (no partial result).
std::optional<PersistedScope> read_persisted_scope(std::string_view bytes);
std::string write_persisted_scope(const PersistedScope& scope);

// Writes the saved scope through its temporary sibling (".persisted-scope.tmp"), which replaces it.
Status save_persisted_scope(const std::filesystem::path& file, const PersistedScope& scope);

// The file-scope persistence plugin. Needs the scope of the file-system plugin; without one it has
// nothing to keep.
std::unique_ptr<shell::Plugin> make_persistence_plugin();

}  // namespace qm::file_scope
