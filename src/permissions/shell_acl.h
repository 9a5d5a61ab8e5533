// The shell's access check over a resolved table: admits a plugin call and hands the plugin the
// scopes it was admitted under.
#pragma once

#include "permissions/table.h"
#include "shell/invoke.h"

namespace qm::permissions {

// `table` must outlive the check.
shell::AclCheck shell_acl(const ResolvedTable& table);

}  // namespace qm::permissions
