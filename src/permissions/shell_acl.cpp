/*
 * Adapts admit() to the callback form the shell uses: the shell's caller is translated into the
 * table's, a refusal becomes nullopt without its text, and an admission becomes scopes copied out
 * of the table.
 */
#include "permissions/shell_acl.h"

namespace qm::permissions {

shell::AclCheck shell_acl(const ResolvedTable& table) {
  return [&table](std::string_view key, const shell::Caller& caller) -> std::optional<shell::CommandScopes> {
    Caller who;
    who.local = caller.own_page;
    who.origin = caller.origin;
    who.window = caller.window_label;
    who.webview = caller.window_label;  // one web view per window, labelled as its window
    auto admission = admit(table, key, who);
    if (!admission) return std::nullopt;
    shell::CommandScopes scopes;
    // Scopes of all admitting entries are merged, so a deny from one sits beside allows from
    // another.
    for (const Scope* scope : admission->command_scopes) {
      scopes.allow.insert(scopes.allow.end(), scope->allow.begin(), scope->allow.end());
      scopes.deny.insert(scopes.deny.end(), scope->deny.begin(), scope->deny.end());
    }
    if (admission->global) {
      scopes.global_allow = admission->global->allow;
      scopes.global_deny = admission->global->deny;
    }
    return scopes;
  };
}

}  // namespace qm::permissions
