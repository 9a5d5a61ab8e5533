/*
 * Converts the resolved table to and from JSON, builds command keys and decides whether a caller
 * may run a command. admit() searches the denied entries first and then the allowed ones, with
 * entry_matches() testing each entry's origin and labels. An Admission holds pointers into the
 * table's scopes, so the table must stay alive and unchanged while one is in use.
 */
#include "permissions/table.h"

#include "permissions/url_scope.h"

namespace qm::permissions {

using nlohmann::json;

namespace {

json entries_to_json(const std::map<std::string, std::vector<CommandEntry>>& m) {
  json out = json::object();
  for (const auto& [key, entries] : m) {
    json list = json::array();
    for (const auto& e : entries) {
      json je = {{"context", e.local ? json("local") : json({{"remote", e.remote_origin}})},
                 {"windows", e.windows},
                 {"webviews", e.webviews},
                 {"scope", e.scope ? json(*e.scope) : json(nullptr)}};
      list.push_back(std::move(je));
    }
    out[key] = std::move(list);
  }
  return out;
}

std::map<std::string, std::vector<CommandEntry>> entries_from_json(const json& j) {
  std::map<std::string, std::vector<CommandEntry>> out;
  for (const auto& [key, list] : j.items()) {
    // Creates the key even when its list is empty, so such keys survive a round trip.
    auto& entries = out[key];
    for (const auto& je : list) {
      CommandEntry e;
      // The JSON type alone decides: a string means local, while anything else must be an object
      // with "remote", or at() throws.
      e.local = je.at("context").is_string();
      if (!e.local) e.remote_origin = je.at("context").at("remote").get<std::string>();
      e.windows = je.at("windows").get<std::vector<std::string>>();
      e.webviews = je.at("webviews").get<std::vector<std::string>>();
      if (!je.at("scope").is_null()) e.scope = je.at("scope").get<uint64_t>();
      entries.push_back(std::move(e));
    }
  }
  return out;
}

json scope_to_json(const Scope& s) { return {{"allow", s.allow}, {"deny", s.deny}}; }
Scope scope_from_json(const json& j) {
  return {j.at("allow").get<std::vector<ScopeValue>>(), j.at("deny").get<std::vector<ScopeValue>>()};
}

}  // namespace

json to_json(const ResolvedTable& t) {
  json scopes = json::object();
  // JSON object keys are strings, so scope numbers are written in decimal and table_from_json()
  // parses them back.
  for (const auto& [n, s] : t.command_scopes) scopes[std::to_string(n)] = scope_to_json(s);
  json globals = json::object();
  for (const auto& [k, s] : t.global_scopes) globals[k] = scope_to_json(s);
  return {{"allowed", entries_to_json(t.allowed)},
          {"denied", entries_to_json(t.denied)},
          {"commandScopes", scopes},
          {"globalScopes", globals},
          {"appCatalogue", t.app_catalogue_present}};
}

ResolvedTable table_from_json(const json& j) {
  ResolvedTable t;
  t.allowed = entries_from_json(j.at("allowed"));
  t.denied = entries_from_json(j.at("denied"));
  for (const auto& [n, s] : j.at("commandScopes").items()) t.command_scopes[std::stoull(n)] = scope_from_json(s);
  for (const auto& [k, s] : j.at("globalScopes").items()) t.global_scopes[k] = scope_from_json(s);
  t.app_catalogue_present = j.at("appCatalogue").get<bool>();
  return t;
}

std::string command_key(std::string_view plugin, std::string_view command) {
  if (plugin.substr(0, 5) == "core:") plugin.remove_prefix(5);
  std::string key = "plugin:";
  key.append(plugin).append("|").append(command);
  return key;
}

bool label_matches(std::string_view p, std::string_view s) {
  // Iterative glob with single backtracking point for '*'.
  size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      // Mismatch after a star: the star takes one more character and matching resumes behind it.
      // With "a*c" against "abcc", mark goes from 1 to 2 and then to 3, where the last "c" ends
      // both.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Only stars may be left over once the label is used up: "main*" matches "main", "main?" does
  // not.
  return pi == p.size();
}

namespace {

// The origin must fit first; then one matching webview or window label is enough. An entry with
// both lists empty matches nobody.
bool entry_matches(const CommandEntry& e, const Caller& c) {
  if (e.local ? !c.local : (c.local || !url_pattern_matches(e.remote_origin, c.origin))) return false;
  for (const auto& w : e.webviews)
    if (label_matches(w, c.webview)) return true;
  for (const auto& w : e.windows)
    if (label_matches(w, c.window)) return true;
  return false;
}

}  // namespace

Result<Admission> admit(const ResolvedTable& table, std::string_view key, const Caller& caller) {
  const std::string k(key);
  auto refused = [&] { return fail("Command " + k + " not allowed by ACL"); };
  // One matching denied entry refuses the call, whatever the allowed entries say.
  if (auto d = table.denied.find(k); d != table.denied.end())
    for (const auto& e : d->second)
      if (entry_matches(e, caller)) return refused();
  auto a = table.allowed.find(k);
  if (a == table.allowed.end()) return refused();
  Admission admission;
  bool any = false;
  // The loop goes on after the first match to gather the scopes of every matching entry; an entry
  // without a scope still admits the call.
  for (const auto& e : a->second) {
    if (!entry_matches(e, caller)) continue;
    any = true;
    if (e.scope) {
      auto s = table.command_scopes.find(*e.scope);
      if (s != table.command_scopes.end()) admission.command_scopes.push_back(&s->second);
    }
  }
  if (!any) return refused();
  // The plugin key is what lies between "plugin:" and "|".
  if (k.rfind("plugin:", 0) == 0) {
    // For "plugin:window|show" the bar is at 13, so 13 - 7 = 6 characters give "window".
    const std::string plugin = k.substr(7, k.find('|') - 7);
    if (auto g = table.global_scopes.find(plugin); g != table.global_scopes.end()) admission.global = &g->second;
  }
  return admission;
}

}  // namespace qm::permissions
