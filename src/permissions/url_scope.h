// URL scopes of the HTTP client and the opener: patterns of the form scheme://host[:port][path]
// or scheme:rest, "*" standing for any run of characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "permissions/table.h"

namespace qm::permissions {

// One pattern against one URL. A host pattern is exact, "*" (any host) or "*.domain" (any
// sub-domain); no port in the pattern means the scheme's default port, "*" any port; no path
// means any path; a "*" right after the host means any text after the host (the host itself
// stays exact). URLs are parsed and normalised first; an unparsable URL never matches.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// A call's URL against the scopes it was admitted with: refused when a deny entry matches or no
// allow entry does. `refusal` is the plugin's message prefix, followed by the URL.
Status check_url(const std::vector<const Scope*>& scopes, const Scope* global, std::string_view url,
                 std::string_view refusal);

inline constexpr std::string_view kHttpRefusal = "url not allowed on the configured scope: ";
inline constexpr std::string_view kOpenerRefusal = "Not allowed to open url ";

}  // namespace qm::permissions
