/*
 * Answers which paths the page may reach and takes in new patterns while the program runs. A path
 * to allow or forbid becomes one or two forms, each form a pattern with its escaped text, and
 * add() puts the new ones into the matchers and the text lists before the listeners are told. The
 * texts are what gets saved, and restore() parses them back into patterns without telling the
 * listeners.
 */
#include "file_scope/scope.h"

#include <fmt/format.h>

#include "file_scope/grants.h"
#include "shell/app.h"

namespace qm::file_scope {

namespace fs = std::filesystem;
using permissions::PathPattern;
using Reach = PathPattern::Reach;

namespace {

bool is_glob_char(char c) { return c == '*' || c == '?' || c == '[' || c == ']'; }

std::string normal_text(const fs::path& path) {
  std::string s = path.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string reach_suffix(const std::string& base, Reach reach) {
  if (reach == Reach::itself) return "";
  const std::string sep = base.ends_with('/') ? "" : "/";
  return sep + (reach == Reach::children ? "*" : "**");
}

}  // namespace

std::string debug_text(const ScopeTarget& target) {
  const std::string text = target.path.string();
  std::string quoted;
  for (unsigned char c : text) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          quoted += fmt::format("\\u{{{:x}}}", c);
        } else {
          quoted.push_back(static_cast<char>(c));
        }
    }
  }
  return std::string(target.kind == ScopeTarget::Kind::file ? "File" : "Directory") + "(\"" + quoted + "\")";
}

std::string escape_glob(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_glob_char(c)) {
      out.push_back('[');
      out.push_back(c);
      out.push_back(']');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<SavedPattern> parse_saved_pattern(std::string_view text) {
  SavedPattern saved;
  if (text.ends_with("/**")) {
    saved.reach = Reach::descendants;
    text.remove_suffix(3);
  } else if (text.ends_with("/*")) {
    saved.reach = Reach::children;
    text.remove_suffix(2);
  }
  std::string path;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '[' && i + 2 < text.size() && is_glob_char(text[i + 1]) && text[i + 2] == ']') {
      path.push_back(text[i + 1]);
      i += 2;
    } else if (is_glob_char(c)) {
      return std::nullopt;  // a glob of some other form
    } else {
      path.push_back(c);
    }
  }
  if (path.empty() && saved.reach != Reach::itself) path = "/";
  if (!path.starts_with('/')) return std::nullopt;
  saved.path = path;
  return saved;
}

FsScope::FsScope() {
  forbidden_probe_.allow(PathPattern::literal("/"));
  forbidden_probe_.allow(PathPattern::literal("/", Reach::descendants));
}

// The probe takes the deny list alone, so that asking it tells a forbidden path from one that was
// simply not allowed; scope_ refuses both alike.
FsScope::FsScope(const permissions::Scope& global, const permissions::BaseFolders& bases)
    : scope_(global, bases), forbidden_probe_(permissions::Scope{{}, global.deny}, bases) {
  forbidden_probe_.allow(PathPattern::literal("/"));
  forbidden_probe_.allow(PathPattern::literal("/", Reach::descendants));
}

namespace {
// The system reads a path up to its first NUL: such a text names another path than it shows.
bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }
}  // namespace

// A NUL makes a path both not allowed and forbidden, so either question turns it away before a
// matcher sees it.
bool FsScope::is_allowed(const fs::path& path) const { return !has_nul(path) && scope_.is_allowed(path); }

bool FsScope::is_forbidden(const fs::path& path) const { return has_nul(path) || !forbidden_probe_.is_allowed(path); }

std::vector<std::string> scope_forms(const fs::path& path) {
  // The path as given only where it names the same place as its resolved form: "a/link/../b"
  // written as "a/b" would name another file.
  std::vector<std::string> forms;
  const std::string lexical = normal_text(path);
  std::error_code ec;
  // Also works when the last parts do not exist yet: the existing part is resolved and the rest
  // appended. With "/home/link" leading to "/data", "/home/link/x" gives that text first and then
  // "/data/x".
  const fs::path canonical = fs::weakly_canonical(path, ec);
  if (ec) {
    forms.push_back(lexical);
    return forms;
  }
  const std::string c = normal_text(canonical);
  std::error_code ec2;
  if (lexical != c && normal_text(fs::weakly_canonical(fs::path(lexical), ec2)) == c && !ec2) forms.push_back(lexical);
  forms.push_back(c);
  return forms;
}

std::vector<std::pair<std::string, PathPattern>> FsScope::patterns_of(const fs::path& path, bool directory,
                                                                      bool recursive) {
  const std::vector<std::string> forms = scope_forms(path);
  std::vector<std::pair<std::string, PathPattern>> out;
  for (const auto& form : forms) {
    out.emplace_back(escape_glob(form), PathPattern::literal(form));
    if (directory) {
      const Reach reach = recursive ? Reach::descendants : Reach::children;
      out.emplace_back(escape_glob(form) + reach_suffix(form, reach), PathPattern::literal(form, reach));
    }
  }
  return out;
}

// Duplicates are found by text, so a pattern already listed is not given to the matchers again.
// The result is true when at least one text was new, even if the other form was known.
bool FsScope::add(bool allowed, std::vector<std::pair<std::string, PathPattern>> patterns) {
  bool added = false;
  std::lock_guard lock(mutex_);
  auto& texts = allowed ? allowed_ : forbidden_;
  for (auto& [text, pattern] : patterns) {
    if (std::find(texts.begin(), texts.end(), text) != texts.end()) continue;
    texts.push_back(text);
    if (allowed) {
      scope_.allow(std::move(pattern));
    } else {
      // Both matchers need the pattern, or is_forbidden and is_allowed would disagree. The probe
      // comes first because the next line moves the pattern away.
      forbidden_probe_.forbid(pattern);
      scope_.forbid(std::move(pattern));
    }
    added = true;
  }
  return added;
}

// Works on a copy of the listeners so that they run without the mutex: one that calls
// allowed_patterns() or on_change() would otherwise lock it twice. A listener added meanwhile
// first hears the next change.
void FsScope::notify(const ScopeChange& change) {
  std::vector<std::function<void(const ScopeChange&)>> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners = listeners_;
  }
  for (const auto& l : listeners) l(change);
}

Status FsScope::allow(const ScopeTarget& target, bool recursive, Grant grant) {
  if (!target.path.is_absolute() || is_forbidden(target.path)) return fail("forbidden path: " + target.path.string());
  ScopeChange change{ScopeChange::Kind::allowed, target, grant, false};
  change.added = add(true, patterns_of(target.path, target.kind == ScopeTarget::Kind::directory, recursive));
  // Reported even when nothing was added: a lasting grant of a path already allowed for this run
  // must still reach the listener that drops the run's notes.
  notify(change);
  return ok();
}

Status FsScope::allow_file(const fs::path& path, Grant grant) {
  return allow({ScopeTarget::Kind::file, path}, false, grant);
}

Status FsScope::allow_directory(const fs::path& path, bool recursive, Grant grant) {
  return allow({ScopeTarget::Kind::directory, path}, recursive, grant);
}

// Does not ask is_forbidden, so forbidding a path again succeeds and is reported with added false.
Status FsScope::forbid(const ScopeTarget& target, bool recursive) {
  if (!target.path.is_absolute() || has_nul(target.path)) return fail("forbidden path: " + target.path.string());
  ScopeChange change{ScopeChange::Kind::forbidden, target, Grant::lasting, false};
  change.added = add(false, patterns_of(target.path, target.kind == ScopeTarget::Kind::directory, recursive));
  notify(change);
  return ok();
}

Status FsScope::forbid_file(const fs::path& path) { return forbid({ScopeTarget::Kind::file, path}, false); }

Status FsScope::forbid_directory(const fs::path& path, bool recursive) {
  return forbid({ScopeTarget::Kind::directory, path}, recursive);
}

// Goes straight to add(), so a saved allowed pattern returns even where a forbidden one covers it,
// and the forbidden one still wins. Each text is kept as saved, so a later grant of the same path
// counts as a duplicate. Texts that do not parse stay out of the lists, and so out of the next
// save.
void FsScope::restore(const std::vector<std::string>& allowed, const std::vector<std::string>& forbidden) {
  auto put = [&](bool allow, const std::vector<std::string>& texts) {
    std::vector<std::pair<std::string, PathPattern>> patterns;
    for (const auto& text : texts)
      if (auto saved = parse_saved_pattern(text)) patterns.emplace_back(text, PathPattern::literal(saved->path, saved->reach));
    add(allow, std::move(patterns));
  };
  put(true, allowed);
  put(false, forbidden);
}

std::vector<std::string> FsScope::allowed_patterns() const {
  std::lock_guard lock(mutex_);
  return allowed_;
}

std::vector<std::string> FsScope::forbidden_patterns() const {
  std::lock_guard lock(mutex_);
  return forbidden_;
}

void FsScope::on_change(std::function<void(const ScopeChange&)> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

FsScope* scope_of(const shell::App& app) { return app.state<FsScope>(); }

namespace {

class FsPlugin : public shell::Plugin {
 public:
  explicit FsPlugin(permissions::Scope global) : global_(std::move(global)) {}
  std::string name() const override { return "fs"; }

  Status setup(shell::App& app, const nlohmann::json&) override {
    auto scope = std::make_shared<FsScope>(global_, permissions::base_folders_from_environment());
    // A path the user grants for good must outlive this run even when it was also dropped or
    // opened earlier in it.
    scope->on_change([&app](const ScopeChange& change) {
      if (change.kind == ScopeChange::Kind::allowed && change.grant == Grant::lasting)
        forget_run_grants(app, change.target.path);
    });
    // The listener is in place before the scope can be reached through the app, so no change
    // passes it by.
    if (!app.manage(scope)) return fail("the file-system scope is registered already");
    return ok();
  }

 private:
  permissions::Scope global_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_fs_plugin(permissions::Scope global) {
  return std::make_unique<FsPlugin>(std::move(global));
}

}  // namespace qm::file_scope
