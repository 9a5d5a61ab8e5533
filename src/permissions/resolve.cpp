/*
 * Turns JSON permission catalogues and capabilities into one table of allowed and denied commands.
 * catalogue_from_json() and capability_from_json() parse the inputs and report JSON errors as
 * failures; resolve() then walks the grants of each capability, expands sets recursively and looks
 * names up in the catalogue of the plugin concerned. A permission with commands yields command
 * entries, its scope stored under a number they carry; one without commands adds its scope to the
 * plugin's global scope.
 */
#include "permissions/resolve.h"

#include <algorithm>
#include <functional>

namespace qm::permissions {

using nlohmann::json;

namespace {

std::string dashed(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

std::vector<std::string> strings(const json& j, const char* key) {
  // A missing key means an empty list; an element that is not a string throws json::exception,
  // which the parsing functions below turn into a failure.
  std::vector<std::string> out;
  if (j.contains(key))
    for (const auto& v : j.at(key)) out.push_back(v.get<std::string>());
  return out;
}

std::vector<ScopeValue> values(const json& j, const char* key) {
  std::vector<ScopeValue> out;
  if (j.contains(key))
    for (const auto& v : j.at(key)) out.push_back(v);
  return out;
}

void add_folder_scopes(Catalogue& c, const json& folders) {
  for (const auto& [folder, bases] : folders.items()) {
    // These three carry no commands, so resolve() merges their paths into the plugin's global
    // scope. For each base, plain covers the folder and its direct content, index the folder
    // alone, recursive the folder and everything below it.
    Permission plain{"scope-" + folder, {}, {}, {}, {}, {}};
    Permission index{"scope-" + folder + "-index", {}, {}, {}, {}, {}};
    Permission recursive{"scope-" + folder + "-recursive", {}, {}, {}, {}, {}};
    for (const auto& b : bases) {
      const std::string base = b.get<std::string>();
      plain.scope_allow.push_back({{"path", base}});
      plain.scope_allow.push_back({{"path", base + "/*"}});
      index.scope_allow.push_back({{"path", base}});
      recursive.scope_allow.push_back({{"path", base}});
      recursive.scope_allow.push_back({{"path", base + "/**"}});
    }
    for (auto* p : {&plain, &index, &recursive}) c.permissions[p->name] = *p;
    // A named copy: a lambda may not capture a structured binding under clang 14.
    const std::string& folder_name = folder;
    auto set = [&](const std::string& suffix, std::vector<std::string> members) {
      // Sets hold member names only, looked up when a grant is applied: the catalogue must itself
      // define read-meta, read-all and write-all, or granting a set that uses them fails as an
      // unknown permission.
      const std::string name = "allow-" + folder_name + suffix;
      c.sets[name] = {name, std::move(members)};
    };
    set("-meta", {"read-meta", index.name});
    set("-meta-recursive", {"read-meta", recursive.name});
    set("-read", {"read-all", plain.name});
    set("-read-recursive", {"read-all", recursive.name});
    set("-write", {"write-all", plain.name});
    set("-write-recursive", {"write-all", recursive.name});
  }
}

}  // namespace

Result<Catalogue> catalogue_from_json(const json& j) {
  try {
    Catalogue c;
    c.plugin = j.at("plugin").get<std::string>();
    c.commands = strings(j, "commands");
    for (const auto& cmd : c.commands) {
      // "read_file" gives "allow-read-file" and "deny-read-file", while the command listed inside
      // keeps its underscore.
      c.permissions["allow-" + dashed(cmd)] = {"allow-" + dashed(cmd), {cmd}, {}, {}, {}, {}};
      c.permissions["deny-" + dashed(cmd)] = {"deny-" + dashed(cmd), {}, {cmd}, {}, {}, {}};
    }
    if (j.contains("permissions")) {
      for (const auto& p : j.at("permissions")) {
        Permission perm{p.at("name").get<std::string>(), strings(p, "commands"), strings(p, "deny_commands"),
                        values(p, "allow_scope"), values(p, "deny_scope"), strings(p, "platforms")};
        // Assignment by name lets an explicit permission replace the one generated for a command;
        // the folder scopes that follow replace in the same way, and listed sets replace generated
        // ones.
        c.permissions[perm.name] = perm;
      }
    }
    if (j.contains("scope_folders")) add_folder_scopes(c, j.at("scope_folders"));
    if (j.contains("sets"))
      for (const auto& s : j.at("sets")) c.sets[s.at("name").get<std::string>()] = {s.at("name"), strings(s, "members")};
    // Set even when the key is absent, so granting "default" then adds nothing instead of failing
    // as unknown.
    c.default_set = PermissionSet{"default", strings(j, "default")};
    return c;
  } catch (const json::exception& e) {
    return fail(std::string("bad permission catalogue: ") + e.what());
  }
}

Result<Capability> capability_from_json(const json& j) {
  try {
    Capability c;
    c.identifier = j.at("identifier").get<std::string>();
    c.windows = strings(j, "windows");
    c.webviews = strings(j, "webviews");
    c.local = j.value("local", true);
    c.remote_origins = strings(j, "remote");
    for (const auto& p : j.at("permissions")) {
      if (p.is_string()) {
        c.grants.push_back({p.get<std::string>(), {}, {}});
      } else {
        c.grants.push_back({p.at("identifier").get<std::string>(), values(p, "allow"), values(p, "deny")});
      }
    }
    return c;
  } catch (const json::exception& e) {
    return fail(std::string("bad capability: ") + e.what());
  }
}

Result<ResolvedTable> resolve(const std::vector<Capability>& capabilities,
                              const std::map<std::string, Catalogue>& catalogues, const std::string& platform) {
  ResolvedTable table;
  // Counts across all capabilities, so a scope number is unique in the table.
  uint64_t next_scope = 1;

  // "core:window:allow-show" -> ("core:window", "allow-show"); "fs:scope" -> ("fs", "scope").
  auto split = [](const std::string& id) {
    const size_t colon = id.rfind(':');
    return std::pair{id.substr(0, colon), id.substr(colon + 1)};
  };

  for (const auto& cap : capabilities) {
    auto add_entries = [&](std::map<std::string, std::vector<CommandEntry>>& into, const std::string& plugin,
                           const std::vector<std::string>& commands, std::optional<uint64_t> scope) {
      for (const auto& cmd : commands) {
        auto make = [&](bool local, const std::string& origin) {
          return CommandEntry{local, origin, cap.windows, cap.webviews, scope};
        };
        // One entry per source: a local capability with two remote origins gives three entries per
        // command, sharing the scope number; a non-local one without origins gives none.
        if (cap.local) into[command_key(plugin, cmd)].push_back(make(true, ""));
        for (const auto& origin : cap.remote_origins) into[command_key(plugin, cmd)].push_back(make(false, origin));
      }
    };

    // Applies one permission of `plugin` with the grant's extra scope entries.
    std::function<Status(const std::string&, const std::string&, const Grant&, int)> apply =
        [&](const std::string& plugin, const std::string& name, const Grant& grant, int depth) -> Status {
      // Sets may name each other in a circle; the depth limit turns that into an error instead of
      // endless recursion.
      if (depth > 16) return fail("permission sets nest too deeply at " + plugin + ":" + name);
      auto cat = catalogues.find(plugin);
      if (cat == catalogues.end()) return fail("unknown plugin " + plugin);
      const Catalogue& c = cat->second;
      const PermissionSet* set = nullptr;
      if (name == "default" && c.default_set) set = &*c.default_set;
      // A listed set named "default" takes precedence over default_set, and a set over a
      // permission of the same name.
      if (auto s = c.sets.find(name); s != c.sets.end()) set = &s->second;
      if (set) {
        for (const auto& member : set->members) {
          // A member written "core:path:default" names another catalogue's set.
          if (member.find(':') != std::string::npos) {
            auto [p, n] = split(member);
            // The grant travels along, so its extra scope entries also reach the permissions of
            // the other catalogue's set.
            QM_TRY_VOID(apply(p, n, grant, depth + 1));
          } else {
            QM_TRY_VOID(apply(plugin, member, grant, depth + 1));
          }
        }
        return ok();
      }
      auto p = c.permissions.find(name);
      if (p == c.permissions.end()) return fail("unknown permission " + plugin + ":" + name);
      const Permission& perm = p->second;
      // An empty list fits every platform. A mismatch is skipped without error, so one set can
      // serve several platforms.
      if (!perm.platforms.empty() &&
          std::find(perm.platforms.begin(), perm.platforms.end(), platform) == perm.platforms.end())
        return ok();
      Scope scope{perm.scope_allow, perm.scope_deny};
      scope.allow.insert(scope.allow.end(), grant.allow.begin(), grant.allow.end());
      scope.deny.insert(scope.deny.end(), grant.deny.begin(), grant.deny.end());
      const bool has_scope = !scope.allow.empty() || !scope.deny.empty();
      // There is no command to attach the scope to, so it accumulates for the plugin across grants
      // and capabilities; a plugin without scope entries gets no key.
      if (perm.commands.empty() && perm.denied_commands.empty()) {
        if (has_scope || !table.global_scopes.count(plugin)) {
          Scope& global = table.global_scopes[plugin];
          global.allow.insert(global.allow.end(), scope.allow.begin(), scope.allow.end());
          global.deny.insert(global.deny.end(), scope.deny.begin(), scope.deny.end());
          if (global.allow.empty() && global.deny.empty()) table.global_scopes.erase(plugin);
        }
        return ok();
      }
      std::optional<uint64_t> number;
      if (has_scope) {
        number = next_scope++;
        table.command_scopes[*number] = std::move(scope);
      }
      add_entries(table.allowed, plugin, perm.commands, number);
      add_entries(table.denied, plugin, perm.denied_commands, number);
      return ok();
    };

    for (const auto& grant : cap.grants) {
      auto [plugin, name] = split(grant.identifier);
      QM_TRY_VOID(apply(plugin, name, grant, 0));
    }
  }
  return table;
}

}  // namespace qm::permissions
