// The file-system plugin: the page's file commands ("plugin:fs|read_file", open handles, folders…),
// every path judged by the page's file-system scope where it really is (see judged.h). It sets up
// the scope itself (src/file_scope) and answers bytes as raw bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "permissions/table.h"
#include "shell/plugin.h"

namespace qm::plugins::fs {

inline constexpr std::string_view kPluginName = "fs";
// The most a single read brings into memory (a whole file, or one read of a handle).
inline constexpr uint64_t kMaxReadBytes = uint64_t{256} << 20;
// The most files one window's page holds open at once: each is a descriptor of the process, and a
// page that never closes its files must not take the ones saving the settings and the vault need.
inline constexpr size_t kMaxOpenFilesPerWindow = 256;

// `global`: the compiled "fs" scope the page's scope starts from.
std::unique_ptr<shell::Plugin> make_plugin(permissions::Scope global);

}  // namespace qm::plugins::fs
