// The content-security policy of the front end's pages.
//
// The compiled-in directive map, and the step that turns it into one page's policy: the page's
// script-nonce placeholders are replaced by fresh random numbers and "script-src" gains those nonces
// and the store's script hashes (directives on the no-extend list are left as configured).
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::assets {

struct ScriptHash;

// A directive's sources: either one text separated by spaces, or an ordered list.
struct DirectiveSources {
  std::variant<std::string, std::vector<std::string>> value;

  static DirectiveSources inline_text(std::string text) { return {std::move(text)}; }
  static DirectiveSources list(std::vector<std::string> sources) { return {std::move(sources)}; }
  // The sources one by one (the inline text split at spaces).
  std::vector<std::string> sources() const;
  bool is_list() const { return value.index() == 1; }
};

// Directive name -> sources. The order of directives carries no meaning.
using CspDirectiveMap = std::map<std::string, DirectiveSources, std::less<>>;

// Placeholders the front end writes where a page's inline script (or style) element needs a nonce:
// <script nonce="__QM_SCRIPT_NONCE__">.
inline constexpr std::string_view kScriptNoncePlaceholder = "__QM_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QM_STYLE_NONCE__";

// The compiled-in policy map, for pages served under `scheme` (the front-end scheme).
CspDirectiveMap compiled_csp(std::string_view scheme);
// The same for the program's own front-end scheme; constant for the life of the process.
const CspDirectiveMap& compiled_csp();

// "name src src; name src ..." (directives in map order).
std::string csp_header(const CspDirectiveMap& map);

struct PagePolicy {
  std::string page;    // the page text with its nonce placeholders replaced
  std::string header;  // the "Content-Security-Policy" value
};

// Builds one page's policy from the map, the page's hash sources (store order) and the list of
// directives that must not be extended. Each nonce is a fresh 64-bit number from the system's
// random source, in decimal.
PagePolicy page_policy(const CspDirectiveMap& map, std::string page, std::span<const ScriptHash> hashes,
                       std::span<const std::string> no_extend);

}  // namespace qm::assets
