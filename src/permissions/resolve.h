// Turns the capabilities and the plugins' permission catalogues into the resolved access table.
// Runs at build time (tools/permissions_resolve); tested directly.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "permissions/table.h"

namespace qm::permissions {

struct Permission {
  std::string name;
  std::vector<std::string> commands;         // allowed
  std::vector<std::string> denied_commands;
  std::vector<ScopeValue> scope_allow;
  std::vector<ScopeValue> scope_deny;
  std::vector<std::string> platforms;        // empty: every platform
};

struct PermissionSet {
  std::string name;
  std::vector<std::string> members;  // permissions or sets; "plugin:set" names another catalogue's set
};

struct Catalogue {
  std::string plugin;
  std::vector<std::string> commands;
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
};

struct Grant {
  std::string identifier;  // "plugin:permission", "core:window:allow-show"
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
  std::vector<std::string> remote_origins;
  std::vector<Grant> grants;
};

// Reads one catalogue file as checked in: every command brings an "allow-"/"deny-" pair, named
// permissions add to or replace them, "scope_folders" generates the base-folder scope permissions
// and their permission sets.
Result<Catalogue> catalogue_from_json(const nlohmann::json& j);
Result<Capability> capability_from_json(const nlohmann::json& j);

// The platform whose platform-bound permissions take effect ("linux").
Result<ResolvedTable> resolve(const std::vector<Capability>& capabilities,
                              const std::map<std::string, Catalogue>& catalogues, const std::string& platform);

}  // namespace qm::permissions
