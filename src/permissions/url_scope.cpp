#include "permissions/url_scope.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

namespace qm::permissions {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "*" any run of characters (including "/"); everything else literal.
bool glob_any(std::string_view p, std::string_view s) { return label_matches(p, s); }

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

struct Pattern {
  std::string scheme;
  bool hierarchical = false;
  std::string host;       // "*", "*.domain" or exact
  std::string port;       // "" default, "*" any, digits
  bool any_path = true;   // no path given
  bool rest_after_host = false;  // "*" directly after the host
  std::string path;       // path glob when given
  std::string opaque;     // glob for scheme:rest patterns
};

std::optional<Pattern> parse_pattern(std::string_view text) {
  Pattern p;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  p.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") {
    p.opaque = std::string(rest);
    return p;
  }
  p.hierarchical = true;
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    p.any_path = false;
    p.path = std::string(rest.substr(slash));
  }
  // A trailing "*" glued to a named host ("example.com*") stands for the text after the host.
  if (authority.size() > 1 && authority.back() == '*' && authority[authority.size() - 2] != ':' &&
      authority != "*" && authority.find(':') == std::string_view::npos) {
    authority.remove_suffix(1);
    p.rest_after_host = true;
  }
  const size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    p.port = std::string(authority.substr(port_colon + 1));
    authority = authority.substr(0, port_colon);
  }
  p.host = lower(authority);
  return p;
}

bool host_is_plain(std::string_view host) {
  // Letters, digits, dots and hyphens, or a bracketed IPv6 literal: anything else (non-ASCII
  // look-alikes, stray percent signs) only ever matches the "*" host.
  if (!host.empty() && host.front() == '[') return host.back() == ']';
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
}

bool host_matches(const std::string& pattern, const std::string& host) {
  if (pattern == "*") return !host.empty();
  if (!host_is_plain(host)) return false;
  if (pattern.rfind("*.", 0) == 0) {
    const std::string suffix = pattern.substr(1);  // ".domain"
    return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  return pattern == host;
}

// The host text exactly as written in the URL ("scheme://[userinfo@]host[:port]..."). URL parsers
// have disagreed on odd hosts before (reading "127.0.0.1.example" as an IPv4 address and dropping
// the rest), so the parsed host must equal this text or the URL is refused.
std::optional<std::string> raw_host(std::string_view url) {
  const size_t start = url.find("//");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(start + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos || authority.find('\\') != std::string_view::npos)
    return std::nullopt;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return lower(authority.substr(0, close + 1));
  }
  return lower(authority.substr(0, authority.find(':')));
}

}  // namespace

bool url_pattern_matches(std::string_view pattern_text, std::string_view url_text) {
  auto pattern = parse_pattern(pattern_text);
  if (!pattern) return false;
  auto parsed = boost::urls::parse_uri(boost::core::string_view(url_text.data(), url_text.size()));
  if (!parsed) return false;
  boost::urls::url url(*parsed);
  url.normalize();
  const std::string scheme = lower(std::string(url.scheme()));
  if (scheme != pattern->scheme) return false;

  if (!pattern->hierarchical) {
    if (url.has_authority()) return false;
    std::string rest(url.encoded_path());
    if (url.has_query()) rest += "?" + std::string(url.encoded_query());
    if (url.has_fragment()) rest += "#" + std::string(url.encoded_fragment());
    return glob_any(pattern->opaque, rest);
  }
  if (!url.has_authority()) return false;
  if (url.has_userinfo()) return false;  // "https://trusted@other.host" never passes as trusted
  const std::string host = lower(std::string(url.encoded_host()));
  if (raw_host(url_text) != host) return false;
  if (!host_matches(pattern->host, host)) return false;

  const auto dflt = default_port(scheme);
  const std::optional<uint16_t> port = url.has_port() ? std::optional<uint16_t>(url.port_number()) : dflt;
  if (url.has_port() && url.port_number() == 0 && url.port() != "0") return false;  // out of range
  if (pattern->port.empty()) {
    if (port != dflt) return false;
  } else if (pattern->port != "*") {
    if (!port || std::to_string(*port) != pattern->port) return false;
  }

  if (pattern->any_path || pattern->rest_after_host) return true;
  std::string path(url.encoded_path());
  if (path.empty()) path = "/";
  return glob_any(pattern->path, path);
}

Status check_url(const std::vector<const Scope*>& scopes, const Scope* global, std::string_view url,
                 std::string_view refusal) {
  std::vector<const Scope*> all(scopes);
  if (global) all.push_back(global);
  auto matches = [&](const ScopeValue& v) {
    return v.is_object() && v.contains("url") && v["url"].is_string() &&
           url_pattern_matches(v["url"].get_ref<const std::string&>(), url);
  };
  bool allowed = false;
  for (const Scope* s : all) {
    for (const auto& v : s->deny)
      if (matches(v)) return fail(std::string(refusal) + std::string(url));
    for (const auto& v : s->allow) allowed = allowed || matches(v);
  }
  if (!allowed) return fail(std::string(refusal) + std::string(url));
  return ok();
}

}  // namespace qm::permissions
