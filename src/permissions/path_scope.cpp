/*
 * Decides whether a path may be used by matching it against allow and deny patterns. A pattern is
 * compiled once into literal and wildcard tokens, and match_from() walks those tokens over the
 * path text. is_allowed() first derives the lexical and the link-resolved form of the path, then
 * tests the deny list and after it the allow list. The lists can grow while other threads ask:
 * queries share the mutex, additions take it exclusively.
 */
#include "permissions/path_scope.h"

#include <cstdlib>
#include <mutex>

#include "core/paths.h"

namespace qm::permissions {

namespace fs = std::filesystem;

namespace {

enum Kind : int { kLiteral = 0, kStar = 1, kAnyDepth = 2, kAnyDirs = 3 };

std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// p: tokens from index i; s: path text from j.
bool match_from(const std::vector<std::pair<int, std::string>>& t, size_t i, std::string_view s, size_t j) {
  // Literals advance in place; a wildcard tries its possible ends from the shortest on and leaves
  // the remaining tokens to a recursive call.
  while (i < t.size()) {
    const auto& [kind, lit] = t[i];
    if (kind == kLiteral) {
      if (s.compare(j, lit.size(), lit) != 0) return false;
      // Grows only by matched text, so j stays within s.size(), beyond which compare() would
      // throw.
      j += lit.size();
      ++i;
      continue;
    }
    if (kind == kStar) {
      // Any run without a separator.
      for (size_t k = j;; ++k) {
        if (match_from(t, i + 1, s, k)) return true;
        if (k >= s.size() || s[k] == '/') return false;
      }
    }
    if (kind == kAnyDepth) {
      for (size_t k = j; k <= s.size(); ++k)
        if (match_from(t, i + 1, s, k)) return true;
      return false;
    }
    // kAnyDirs: "**/" — nothing, or any run that ends with a separator.
    if (match_from(t, i + 1, s, j)) return true;
    for (size_t k = j; k < s.size(); ++k)
      if (s[k] == '/' && match_from(t, i + 1, s, k + 1)) return true;
    return false;
  }
  // Leftover text is a mismatch: "/a" does not match "/ab".
  return j == s.size();
}

}  // namespace

BaseFolders base_folders_from_environment() { return base_folders(); }

Result<PathPattern> PathPattern::compile(const std::string& pattern, const BaseFolders& bases) {
  PathPattern p;
  p.text_ = pattern;
  std::string_view rest = pattern;
  std::string literal;
  if (!rest.empty() && rest.front() == '$') {
    size_t end = rest.find('/');
    const std::string name(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    auto base = bases.find(name);
    if (base == bases.end()) return fail("unknown base folder $" + name);
    // The base goes in as literal text and only the rest is scanned for '*', so an asterisk in the
    // base folder's name is no wildcard. The rest keeps its leading '/': with HOME at /home/u,
    // "$HOME/docs" gives "/home/u/docs".
    literal = strip_trailing_slashes(base->second.lexically_normal().string());
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '*') {
      literal.push_back(rest[i]);
      continue;
    }
    if (!literal.empty()) p.tokens_.emplace_back(kLiteral, std::move(literal));
    literal.clear();
    if (i + 1 < rest.size() && rest[i + 1] == '*') {
      ++i;
      if (i + 1 < rest.size() && rest[i + 1] == '/') {
        ++i;
        // "/**/x" — the separator before belongs to the literal already; allow zero folders.
        p.tokens_.emplace_back(kAnyDirs, "");
      } else {
        p.tokens_.emplace_back(kAnyDepth, "");
      }
    } else {
      p.tokens_.emplace_back(kStar, "");
    }
  }
  if (!literal.empty()) p.tokens_.emplace_back(kLiteral, std::move(literal));
  return p;
}

PathPattern PathPattern::literal(const fs::path& path, Reach reach) {
  PathPattern p;
  // Tokens are built directly instead of through compile(), so a '*' in a real file name matches
  // only itself, although text() shows it unescaped.
  const std::string base = strip_trailing_slashes(path.lexically_normal().string());
  p.text_ = base + (reach == Reach::children ? "/*" : reach == Reach::descendants ? "/**" : "");
  if (reach == Reach::itself) {
    p.tokens_.emplace_back(kLiteral, base);
  } else {
    // The root already ends in a separator; a second one would match no normalised path.
    p.tokens_.emplace_back(kLiteral, base == "/" ? base : base + "/");
    p.tokens_.emplace_back(reach == Reach::children ? kStar : kAnyDepth, "");
  }
  return p;
}

bool PathPattern::matches(std::string_view path) const { return match_from(tokens_, 0, path, 0); }

Result<NormalisedPath> normalise_path(const fs::path& path) {
  if (!path.is_absolute()) return fail("forbidden path: " + path.string());
  NormalisedPath n;
  n.lexical = strip_trailing_slashes(path.lexically_normal().string());
  std::error_code ec;
  // Resolves the part that exists and keeps the remainder, so a file still to be created can be
  // checked.
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return fail("forbidden path: " + path.string());
  n.resolved = strip_trailing_slashes(real.lexically_normal().string());
  return n;
}

PathScope::PathScope(const Scope& global, const BaseFolders& bases) {
  auto add = [&](const std::vector<ScopeValue>& values, std::vector<PathPattern>& into) {
    for (const auto& v : values) {
      if (!v.is_object() || !v.contains("path") || !v["path"].is_string()) continue;
      if (auto p = PathPattern::compile(v["path"].get<std::string>(), bases)) into.push_back(std::move(*p));
    }
  };
  add(global.allow, allow_);
  add(global.deny, deny_);
}

bool PathScope::is_allowed(const fs::path& path) const {
  // Resolving links touches the file system, so it happens before the lock is taken.
  auto n = normalise_path(path);
  if (!n) return false;
  std::shared_lock lock(mutex_);
  // Either form is enough to deny: a forbidden link name, or a link leading to a forbidden target.
  for (const auto& d : deny_)
    if (d.matches(n->lexical) || d.matches(n->resolved)) return false;
  // Only the real location counts for an allow: a link inside a granted folder that leads out of
  // it does not carry the grant along.
  for (const auto& a : allow_)
    if (a.matches(n->resolved)) return true;
  return false;
}

Status PathScope::check(const fs::path& path) const {
  if (!is_allowed(path)) return fail("forbidden path: " + path.string());
  return ok();
}

void PathScope::allow(PathPattern pattern) {
  std::unique_lock lock(mutex_);
  allow_.push_back(std::move(pattern));
}

void PathScope::forbid(PathPattern pattern) {
  std::unique_lock lock(mutex_);
  deny_.push_back(std::move(pattern));
}

void PathScope::allow_directory(const fs::path& dir, bool recursive) {
  allow(PathPattern::literal(dir));
  allow(PathPattern::literal(dir, recursive ? PathPattern::Reach::descendants : PathPattern::Reach::children));
}

void PathScope::forbid_directory(const fs::path& dir, bool recursive) {
  forbid(PathPattern::literal(dir));
  forbid(PathPattern::literal(dir, recursive ? PathPattern::Reach::descendants : PathPattern::Reach::children));
}

std::vector<std::string> PathScope::allowed_patterns() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& p : allow_) out.push_back(p.text());
  return out;
}

std::vector<std::string> PathScope::forbidden_patterns() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& p : deny_) out.push_back(p.text());
  return out;
}

}  // namespace qm::permissions
