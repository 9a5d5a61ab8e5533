// The resolved access table: for every shell-plugin command the page may call, the windows,
// origins and scopes under which it may call it. Built from the capabilities and the plugins'
// permission catalogues when the program is built; consulted by the shell on every plugin call.
// The program's own commands are never looked up here.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm::permissions {

// A scope value as the catalogues write it; every value shipped is a one-key map ("path" or "url").
using ScopeValue = nlohmann::json;

struct Scope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
  bool operator==(const Scope&) const = default;
};

struct CommandEntry {
  // The application's own pages, or else a remote origin given as a URL pattern.
  bool local = true;
  std::string remote_origin;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<uint64_t> scope;
  bool operator==(const CommandEntry&) const = default;
};

struct ResolvedTable {
  std::map<std::string, std::vector<CommandEntry>> allowed;  // std::map: byte order of the key
  std::map<std::string, std::vector<CommandEntry>> denied;
  std::map<uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;
  bool app_catalogue_present = false;
};

nlohmann::json to_json(const ResolvedTable& table);
ResolvedTable table_from_json(const nlohmann::json& j);  // compiled-in data only

// Who is calling: the page's origin and the window/webview it runs in.
struct Caller {
  bool local = false;       // one of the application's own pages
  std::string origin;       // the page's origin, for remote pages
  std::string window;       // window label
  std::string webview;      // webview label
};

// What the plugin receives with an admitted call.
struct Admission {
  std::vector<const Scope*> command_scopes;  // one per admitting entry that names a scope
  const Scope* global = nullptr;             // the plugin's global scope, if any
};

// The key a plugin command is addressed by: "plugin:" + key + "|" + command, with the "core:"
// prefix of the shell's core modules dropped ("plugin:window|show").
std::string command_key(std::string_view plugin, std::string_view command);

// Admits or refuses one plugin call; refusal text "Command <key> not allowed by ACL".
Result<Admission> admit(const ResolvedTable& table, std::string_view key, const Caller& caller);

// Glob over labels: "*" any run of characters, "?" one character.
bool label_matches(std::string_view pattern, std::string_view label);

// The table compiled into the program (generated at build time from config/).
const ResolvedTable& compiled_table();

}  // namespace qm::permissions
