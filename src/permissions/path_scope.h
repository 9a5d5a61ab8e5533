// The file-system scope: which paths the page's file-system commands may touch. Starts from the
// compiled-in global scope and grows at run time (grants for dropped or opened files, forbidden
// configuration files). A path is normalised and its symbolic links resolved before it is matched,
// and a deny entry always wins over an allow entry.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "permissions/table.h"

namespace qm::permissions {

// The base-folder variables a path pattern may begin with ("$APPDATA", "$HOME", ...), resolved for
// this user from the XDG folders.
using BaseFolders = std::map<std::string, std::filesystem::path>;
BaseFolders base_folders_from_environment();

// A compiled path pattern: "*" any run of characters within one path component, "**" any run
// across components ("a/**/b" also matches "a/b"), everything else literal.
class PathPattern {
 public:
  // Fails when the pattern names a base folder that is not known.
  static Result<PathPattern> compile(const std::string& pattern, const BaseFolders& bases);
  // A literal path (no wildcards): the path itself, its direct content, or everything below it.
  enum class Reach { itself, children, descendants };
  static PathPattern literal(const std::filesystem::path& path, Reach reach = Reach::itself);
  bool matches(std::string_view path) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::pair<int, std::string>> tokens_;  // (kind, literal)
};

class PathScope {
 public:
  PathScope() = default;
  // The global "fs" scope of the resolved table.
  PathScope(const Scope& global, const BaseFolders& bases);

  bool is_allowed(const std::filesystem::path& path) const;
  // "forbidden path: " + path when refused.
  Status check(const std::filesystem::path& path) const;

  void allow(PathPattern pattern);
  void forbid(PathPattern pattern);
  void allow_file(const std::filesystem::path& file) { allow(PathPattern::literal(file)); }
  void allow_directory(const std::filesystem::path& dir, bool recursive);
  void forbid_file(const std::filesystem::path& file) { forbid(PathPattern::literal(file)); }
  void forbid_directory(const std::filesystem::path& dir, bool recursive);

  std::vector<std::string> allowed_patterns() const;
  std::vector<std::string> forbidden_patterns() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<PathPattern> allow_;
  std::vector<PathPattern> deny_;
};

// The lexical normal form and the form with symbolic links resolved, of an absolute path.
struct NormalisedPath {
  std::string lexical;
  std::string resolved;
};
Result<NormalisedPath> normalise_path(const std::filesystem::path& path);

}  // namespace qm::permissions
