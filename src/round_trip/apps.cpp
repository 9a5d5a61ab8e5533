/*
 * Finds installed editors, lets the user pick others, and starts one as a detached process on a
 * round-trip file. A search walks the PATH and desktop-entry folders, matches names against a
 * fixed table and keeps the programs that pass `check_editor_app`. Found and picked programs enter
 * a locked in-memory set; picked ones are also saved in picked-apps.json, so they outlast the
 * process. Opening with a given program requires that it is in one of the two, so a search or pick
 * has to come first, and the program is checked again just before the start. The "default" way
 * needs no program and leaves the choice to the desktop's opener.
 */
#include "round_trip/apps.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/guarded.h"
#include "records/value.h"
#include "round_trip/text.h"
#include "round_trip/work.h"

// Handed to the spawn calls below, so a started program inherits the whole environment.
extern char** environ;

namespace qm::round_trip {

namespace {

// Both views point at string literals, so the table owns no memory and stays valid for the whole
// run.
struct KnownPattern {
  std::string_view id;
  std::string_view pattern;
};

// The list of searches a caller may ask for: `find_editor_apps` drops an id and pattern pair that
// is not here. An id may have several patterns, and names like "org.kde.krita" match desktop
// entries, whose suffix is removed before matching. The array size must follow the number of rows:
// too small fails to compile, too large leaves empty pairs at the end.
constexpr std::array<KnownPattern, 65> kKnownApps = {{
    {"photoshop", "Adobe Photoshop*.app"}, {"photoshop", "Photoshop.exe"},
    {"illustrator", "Adobe Illustrator*.app"}, {"illustrator", "Illustrator.exe"},
    {"affinity", "Affinity.app"}, {"affinity", "Affinity.exe"},
    {"affinity_photo", "Affinity Photo*.app"}, {"affinity_photo", "Affinity Photo*.exe"},
    {"affinity_designer", "Affinity Designer*.app"}, {"affinity_designer", "Affinity Designer*.exe"},
    {"pixelmator", "Pixelmator Pro.app"},
    {"gimp", "GIMP*.app"}, {"gimp", "gimp-2*.exe"}, {"gimp", "gimp-3*.exe"}, {"gimp", "gimp"}, {"gimp", "org.gimp.GIMP"},
    {"krita", "krita.app"}, {"krita", "krita.exe"}, {"krita", "krita"}, {"krita", "org.kde.krita"},
    {"inkscape", "Inkscape.app"}, {"inkscape", "inkscape.exe"}, {"inkscape", "inkscape"}, {"inkscape", "org.inkscape.Inkscape"},
    {"audition", "Adobe Audition*.app"}, {"audition", "Adobe Audition.exe"},
    {"protools", "Pro Tools*.app"}, {"protools", "ProTools.exe"},
    {"logic", "Logic Pro*.app"},
    {"ableton", "Ableton Live*.app"}, {"ableton", "Ableton Live*.exe"},
    {"reaper", "REAPER*.app"}, {"reaper", "reaper.exe"}, {"reaper", "reaper"},
    {"audacity", "Audacity.app"}, {"audacity", "Audacity.exe"}, {"audacity", "audacity"}, {"audacity", "org.audacityteam.Audacity"},
    {"premiere", "Adobe Premiere Pro*.app"}, {"premiere", "Adobe Premiere Pro.exe"},
    {"after_effects", "Adobe After Effects*.app"}, {"after_effects", "AfterFX.exe"},
    {"resolve", "DaVinci Resolve.app"}, {"resolve", "Resolve.exe"}, {"resolve", "resolve"},
    {"blender", "Blender*.app"}, {"blender", "blender.exe"}, {"blender", "blender"}, {"blender", "org.blender.Blender"},
    {"maya", "Maya.app"}, {"maya", "maya.exe"}, {"maya", "maya"},
    {"cinema4d", "Cinema 4D*.app"}, {"cinema4d", "Cinema 4D*.exe"},
    {"houdini", "Houdini FX*.app"}, {"houdini", "Houdini Core*.app"}, {"houdini", "Houdini Indie*.app"},
    {"houdini", "Houdini Apprentice*.app"}, {"houdini", "houdinifx.exe"}, {"houdini", "houdinicore.exe"},
    {"houdini", "houdini.exe"}, {"houdini", "houdinifx"}, {"houdini", "houdini"},
    {"substance_painter", "Adobe Substance 3D Painter*.app"}, {"substance_painter", "Adobe Substance 3D Painter.exe"},
}};

// Programs that run whatever commands they are given: terminals, shells, interpreters, and the
// programs that start another program (privilege changers, launchers, detachers, openers). Names are
// compared by `denied_name_form`: lower-cased stems without a version suffix, so one entry covers
// "python3.11", "perl5.36", "lua5.4", "tclsh8.6", "node18" and the like.
constexpr std::array kDeniedNames = std::to_array<std::string_view>({
    // other systems' terminals, script hosts and openers
    "terminal", "iterm", "warp", "hyper", "ghostty", "script editor", "automator", "shortcuts", "console",
    "system settings", "system preferences", "cmd", "powershell", "pwsh", "wscript", "cscript", "mshta", "rundll",
    "regsvr", "regedit", "wsl", "explorer", "osascript", "open",
    // terminal emulators
    "alacritty", "kitty", "wezterm", "wezterm-gui", "xterm", "uxterm", "lxterm", "koi8rxterm", "x-terminal-emulator",
    "gnome-terminal", "kgx", "ptyxis", "konsole", "xfce4-terminal", "lxterminal",
    "mate-terminal", "qterminal", "terminator", "tilix", "terminology", "sakura", "guake", "tilda", "yakuake",
    "urxvt", "urxvtc", "urxvtd", "rxvt", "rxvt-unicode", "st", "foot", "footclient", "eterm", "aterm",
    "cool-retro-term", "contour", "rio", "blackbox", "deepin-terminal", "tmux", "screen", "script",
    // shells
    "sh", "bash", "rbash", "dash", "ash", "zsh", "fish", "ksh", "mksh", "pdksh", "oksh", "csh", "tcsh", "yash",
    "posh", "elvish", "nu", "xonsh", "busybox", "toybox",
    // interpreters and programs that evaluate their arguments
    "env", "python", "pypy", "perl", "ruby", "irb", "node", "nodejs", "deno", "bun", "lua", "luajit", "php",
    "php-cgi", "tclsh", "wish", "expect", "java", "javaw", "jshell", "rscript", "guile", "racket", "sbcl", "gjs",
    "awk", "gawk", "mawk", "nawk", "sed", "find", "xargs", "make", "gdb", "ipython", "bpython", "julia", "ocaml",
    "ghci", "runghc", "runhaskell", "erl", "escript", "elixir", "iex", "swipl", "clisp", "scheme", "csi", "gst",
    "pike", "raku", "rakudo", "perl6", "groovy", "kotlin", "scala", "dotnet", "mono", "npx", "tsx", "ts-node",
    "octave", "osh", "ysh",
    // program loaders: each runs the program file it is given
    "ld", "ld.so", "wine", "wine-preloader", "wine64-preloader", "valgrind", "catchsegv",
    // programs that start another program: privilege, sessions, schedulers, wrappers, openers
    "sudo", "sudoedit", "doas", "pkexec", "su", "runuser", "sg", "newgrp", "setsid", "nohup", "nice", "ionice",
    "timeout", "stdbuf", "chroot", "unshare", "nsenter", "systemd-run", "flatpak-spawn", "dbus-launch", "at",
    "batch", "watch", "strace", "ltrace", "start-stop-daemon", "xdg-open", "gio", "kde-open", "kioclient",
    "gnome-open", "exo-open", "mimeopen", "run-mailcap", "see", "sensible-terminal", "sensible-editor", "time",
    "setpriv", "prlimit", "firejail", "fakeroot", "fakechroot", "proot", "dbus-run-session", "xvfb-run", "gtk-launch",
    "kstart", "kdesu", "kdesudo", "gksu", "gksudo", "lxqt-sudo", "beesu", "ssh-agent"});

// Families named by their start: every Python, the dynamic loaders ("ld-linux-x86-64.so.2",
// "ld-musl-x86_64.so.1") and the user-mode emulators ("qemu-x86_64"), which all run the file given.
constexpr std::array kDeniedPrefixes = std::to_array<std::string_view>({"python", "ld-linux", "ld-musl", "qemu-"});

constexpr std::string_view kChooseMessage =
    "that app wasn't found or chosen here; choose it with \"Choose another app\u2026\"";

// Takes the error number as an argument because `posix_spawn` returns its error instead of setting
// errno.
std::string errno_text(int err) { return std::generic_category().message(err); }

// Compares the pattern's text exactly, without expanding wildcards or folding case. Asking for
// "gimp" with the pattern "*" is therefore refused, and a caller can't widen the search.
bool is_known_pattern(std::string_view id, std::string_view pattern) {
  return std::any_of(kKnownApps.begin(), kKnownApps.end(),
                     [&](const KnownPattern& k) { return k.id == id && k.pattern == pattern; });
}

// Folds only `name`, so `suffix` must already be lower-case. A name equal to the suffix also
// matches.
bool ascii_ends_with_lower(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = name[name.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// The program a name on PATH stands for, as an absolute path.
std::optional<fs::path> find_on_path(std::string_view name) {
  // The first match in PATH order wins, as in a shell.
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries would depend on the current folder, so they are passed over; this
    // also keeps the result absolute.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The program a desktop entry starts: the first word of its "Exec" line in the main group.
std::optional<fs::path> desktop_entry_program(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  bool main_group = false;
  std::size_t lines = 0;
  // Caps the work on a huge file: the count rises after each read, so at most 1999 lines are
  // examined.
  while (std::getline(in, line) && ++lines < 2000) {
    if (!line.empty() && line.front() == '[') {
      // Other groups, such as those for a desktop entry's extra actions, may have "Exec" lines of
      // their own; leaving the main group switches them off.
      main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!main_group || !line.starts_with("Exec=")) continue;
    std::string_view value = std::string_view(line).substr(5);
    std::string word;
    if (!value.empty() && value.front() == '"') {
      auto close = value.find('"', 1);
      // An opening quote without its partner gives no program instead of a guess at where the name
      // ends.
      if (close == std::string_view::npos) return std::nullopt;
      word = value.substr(1, close - 1);
    } else {
      // Without a space or tab the search gives npos and the whole value is taken. "Exec=krita %U"
      // gives "krita", which is then looked up on PATH. The arguments are dropped.
      word = value.substr(0, value.find_first_of(" \t"));
    }
    if (word.empty()) return std::nullopt;
    if (word.front() == '/') return fs::path(word);
    // A relative path with a slash has no known base folder, so it is refused. The first "Exec"
    // line of the group decides; later ones are not tried.
    if (word.find('/') != std::string::npos) return std::nullopt;
    return find_on_path(word);
  }
  return std::nullopt;
}

// Created on first use and kept for the life of the process. It holds paths passed through
// `canonical_or_same`, so lookups must convert theirs the same way.
Guarded<std::set<fs::path>>& allowed_apps() {
  static Guarded<std::set<fs::path>> apps("allowed apps");
  return apps;
}

}  // namespace

// Gives an empty text for a name that is not valid UTF-8, which `is_denied_program` then refuses.
// Only the last dot counts: "python3.11" gives "python3", while a leading dot, as in ".profile",
// leaves the name whole.
std::string file_stem_text(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || rec::utf8_lossy(name) != name) return {};
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Cuts everything after the last character that is not a digit, dot, hyphen or underscore:
// "Python3" becomes "python" and "wine64" becomes "wine". New table entries have to be written in
// this reduced form, which is why the table says "rundll" and not "rundll32".
std::string denied_name_form(std::string_view stem) {
  std::string name = lower_text(stem);
  const auto kept = name.find_last_not_of("0123456789.-_");
  // A name made only of version characters stays whole.
  if (kept != std::string::npos) name.erase(kept + 1);
  return name;
}

// An empty name counts as denied, so a program whose name can't be read is refused. Prefixes are
// tested on the reduced name: "qemu-x86_64" shrinks to "qemu-x" and still starts with "qemu-".
bool is_denied_program(std::string_view stem) {
  const std::string name = denied_name_form(stem);
  return name.empty() ||
         std::any_of(kDeniedPrefixes.begin(), kDeniedPrefixes.end(), [&](std::string_view p) { return name.starts_with(p); }) ||
         std::find(kDeniedNames.begin(), kDeniedNames.end(), name) != kDeniedNames.end();
}

// Resolving needs an existing file. When it fails the path comes back unchanged and nothing is
// thrown, so a stored program that has since been removed can still be compared.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// Compares whole names without regard to case, one code point at a time; "*" stands for any run,
// including an empty one. On a mismatch the latest star takes one more character and matching
// resumes after it. For "a*.app" and "a.x.app" the star first takes nothing, fails at "x", then
// grows to ".x" and the rest fits.
bool wildcard_match(std::string_view pattern_text, std::string_view name_text) {
  const std::u32string p = utf8_scalars(lower_text(pattern_text));
  const std::u32string n = utf8_scalars(lower_text(name_text));
  std::size_t pi = 0, ni = 0;
  std::optional<std::size_t> star, star_name;
  while (ni < n.size()) {
    // Remembers where the star stands and where its run begins. A later star overwrites an earlier
    // one, since the earlier part has already matched and needs no retry.
    if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      star_name = ni;
    } else if (pi < p.size() && p[pi] == n[ni]) {
      ++pi;
      ++ni;
    } else if (star) {
      pi = *star + 1;
      ni = ++*star_name;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // The name is used up here and trailing stars have been skipped; anything else left in the
  // pattern means no match.
  return pi == p.size();
}

// Runs on search results, on a fresh pick and again before a start. The returned id is empty
// because a path alone doesn't tell which table entry it belongs to; `find_editor_apps` fills in
// its own.
Result<FoundApp> check_editor_app(const fs::path& path) {
  if (!path.is_absolute()) return fail("pick an application");
  const std::string stem = file_stem_text(path);
  // The name as given and the program it finally leads to (a link named like an editor may stand
  // for a shell, and "x-terminal-emulator" leads to the chosen terminal) must both pass.
  if (is_denied_program(stem) || is_denied_program(file_stem_text(canonical_or_same(path))))
    return fail("that program can't be used to edit files");
  // Programs here carry no extension: an executable regular file is what counts as an application.
  struct stat st {};
  // `stat` follows links, so a link to an executable regular file passes, while a folder fails
  // even though it may have its execute bit set.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
    return fail("that is not an application");
  return FoundApp{"", path_text(path), stem};
}

// Appends to `found` and spends one unit of `budget` per entry. The budget is shared by reference
// across levels and roots, so it bounds the whole search and not just one folder.
void scan_app_folder(const fs::path& folder, int depth, std::size_t& budget, std::vector<FoundProgram>& found) {
  std::error_code ec;
  // A folder that is absent or can't be read is skipped without an error, since the search roots
  // come from the environment and need not exist.
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // `increment` reports through `ec`, where the plain ++ operator would throw.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (budget == 0) return;
    --budget;
    const fs::path entry = it->path();
    const std::string name = entry.filename().native();
    std::error_code type_ec;
    if (fs::is_directory(entry, type_ec)) {  // follows links
      // The depth limit also ends link cycles, as linked folders are entered too. PATH folders
      // come in with depth 0, so their subfolders are not visited.
      if (depth > 0 && !name.starts_with('.')) scan_app_folder(entry, depth - 1, budget, found);
      continue;
    }
    // The entry is listed under its own name without the suffix but points at the program it
    // starts: "org.kde.krita.desktop" is matched as "org.kde.krita". An entry that yields no
    // program is left out.
    if (ascii_ends_with_lower(name, ".desktop")) {
      if (auto program = desktop_entry_program(entry))
        found.push_back({name.substr(0, name.size() - std::string_view(".desktop").size()), *program});
      continue;
    }
    // Other files are added unchecked; `check_editor_app` sorts them out later, and only for names
    // that match.
    found.push_back({name, entry});
  }
}

// The order matters for the shared budget: PATH folders are scanned first, then the user's desktop
// entries, then the system's.
std::vector<SearchRoot> search_roots() {
  std::vector<SearchRoot> roots;
  auto add_list = [&](const char* value, std::string_view suffix, int depth) {
    if (value == nullptr) return;
    std::string_view rest(value);
    // One badly encoded entry discards the whole list, because the paths are later handled as
    // UTF-8 text.
    if (rec::utf8_lossy(rest) != rest) return;
    while (true) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // Relative entries are ignored. The empty suffix is treated apart because joining an empty
      // path would add a trailing slash.
      if (!dir.empty() && dir.front() == '/') roots.push_back({suffix.empty() ? fs::path(dir) : fs::path(dir) / suffix, depth});
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  };
  add_list(std::getenv("PATH"), "", 0);
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // Kept in a named variable because `add_list` receives a pointer into it.
  std::string default_home = home ? std::string(home) + "/.local/share" : std::string();
  // An empty variable counts as unset, here and for the system folders below. With no HOME either,
  // the null pointer makes `add_list` return at once.
  add_list(data_home && *data_home ? data_home : (home ? default_home.c_str() : nullptr), "applications", 4);
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  add_list(data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share", "applications", 4);
  return roots;
}

// Returns at most one program per requested entry, in the order of the request.
std::vector<FoundApp> find_editor_apps(const std::vector<AppPattern>& patterns) {
  std::vector<AppPattern> kept;
  for (const auto& p : patterns) {
    AppPattern k{p.id, {}};
    for (const auto& text : p.patterns)
      if (is_known_pattern(p.id, text)) k.patterns.push_back(text);
    if (!k.patterns.empty()) kept.push_back(std::move(k));
  }
  // Avoids walking the disk when no requested pattern is in the table.
  if (kept.empty()) return {};

  std::size_t budget = kSearchBudget;
  std::vector<FoundProgram> found;
  for (const auto& root : search_roots()) scan_app_folder(root.folder, root.depth, budget, found);

  std::vector<FoundApp> apps;
  for (const auto& k : kept) {
    std::vector<std::string> candidates;
    for (const auto& f : found) {
      bool matches = std::any_of(k.patterns.begin(), k.patterns.end(),
                                 [&](const std::string& p) { return wildcard_match(p, f.match_name); });
      // The name is tested first because the program check touches the file system.
      if (matches && check_editor_app(f.program)) candidates.push_back(path_text(f.program));
    }
    if (candidates.empty()) continue;
    // Picks the greatest path by byte order, so the result doesn't depend on the order in which
    // folders list their files. "/usr/local/bin/krita" wins over "/usr/bin/krita", since "l" sorts
    // after "b".
    const std::string best = *std::max_element(candidates.begin(), candidates.end());
    apps.push_back({k.id, best, file_stem_text(best)});
  }
  // Lets `open_in_app` accept these programs later in the same run. They are not saved, so a new
  // process has to search again.
  for (const auto& a : apps) note_allowed_app(a.path);
  return apps;
}

std::vector<FoundApp> round_trip_find_apps(const std::vector<AppPattern>& patterns) { return find_editor_apps(patterns); }

// Stores the resolved path, so different links to one program share an entry. If the lock can't be
// had, nothing is recorded and the function reports no error.
void note_allowed_app(const fs::path& path) {
  auto lock = allowed_apps().lock();
  if (lock) (*lock)->insert(canonical_or_same(path));
}

// A file that is absent, malformed or not an array gives an empty list, which callers treat as
// nothing picked yet.
std::vector<fs::path> load_picked_apps(const fs::path& root) {
  auto text = read_file(root / "picked-apps.json");
  if (!text) return {};
  // The last argument turns exceptions off, so bad text gives a discarded value that is tested
  // below.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_array()) return {};
  std::vector<fs::path> list;
  for (const auto& e : json) {
    // One entry of the wrong type rejects the whole list instead of leaving a partial one.
    if (!e.is_string()) return {};
    list.emplace_back(e.get<std::string>());
  }
  return list;
}

// Reads the whole list, adds the path if it is new and writes the list back, also when nothing was
// added.
Status remember_picked_app(const fs::path& root, const fs::path& path) {
  std::vector<fs::path> list = load_picked_apps(root);
  const fs::path fresh = canonical_or_same(path);
  // Both sides are resolved, so picking a link to a program already in the list adds no second
  // entry.
  if (std::none_of(list.begin(), list.end(), [&](const fs::path& e) { return canonical_or_same(e) == fresh; }))
    list.push_back(fresh);
  std::error_code ec;
  // Succeeds when the folder already exists, so only a real failure sets `ec`.
  fs::create_directories(root, ec);
  if (ec) return fail(ec.message());
  nlohmann::json array = nlohmann::json::array();
  for (const auto& p : list) array.push_back(path_text(p));
  // With the default error handler `dump` throws on invalid UTF-8; this one writes U+FFFD instead.
  const std::string text = array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const fs::path file = root / "picked-apps.json";
  return write_plain_file(file, text, false);
}

// Looks in memory first and reads the saved list only on a miss.
bool is_known_app(const fs::path& root, const fs::path& path) {
  const fs::path c = canonical_or_same(path);
  {
    // The lock ends with this block. It must be released before `note_allowed_app` below, which
    // takes the same lock.
    auto lock = allowed_apps().lock();
    if (lock && (*lock)->count(c) != 0) return true;
  }
  for (const auto& e : load_picked_apps(root)) {
    if (canonical_or_same(e) == c) {
      // Copies the hit into memory, so the next call for this program needs no file access.
      note_allowed_app(path);
      return true;
    }
  }
  return false;
}

// Cancelling the dialog is a success with an empty value, distinct from an error. The round-trip
// folder is resolved first, so a failure there shows before any dialog opens.
Result<std::optional<std::string>> round_trip_pick_app(local_ai::model_import::FileDialogs& dialogs,
                                                       const shell::PathResolver& paths, const std::string& title) {
  QM_TRY(fs::path root, round_trip_dir(paths));
  local_ai::model_import::PickOptions options;
  options.title = title;
  // Programs here have no extension to filter on: the check below decides.
  QM_TRY(std::optional<fs::path> chosen, dialogs.pick_file(options));
  if (!chosen) return std::optional<std::string>();
  // The order counts: a refused program is never saved, and one that could not be saved is not
  // noted in memory either. The path returned is the one chosen, with links unresolved.
  QM_TRY_VOID(check_editor_app(*chosen));
  QM_TRY_VOID(remember_picked_app(root, *chosen));
  note_allowed_app(*chosen);
  return std::optional<std::string>(path_text(*chosen));
}

// Reports only whether the start worked; what the program does afterwards and its exit status are
// not passed on.
Status spawn_detached(const DetachedCommand& command) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // File actions run in the child in the order added. These give it an empty input and discard its
  // output, so it doesn't hold on to our terminal or pipes.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The program outlives us: it must not keep any descriptor of ours (a listening port, a file),
  // even one that some library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Applies to the child alone; our own current folder stays as it is.
  if (command.working_dir) posix_spawn_file_actions_addchdir_np(&actions, command.working_dir->c_str());
  // A session of its own: closing the application's terminal or group leaves the program running.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Blocked and ignored signals would otherwise carry over into the new program. It starts with
  // none blocked and with default handling for all; both settings count only because of the flags
  // set above.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  // Owns the argument texts while `argv` points into them, so it must not change once the pointers
  // are taken. No shell is involved: a file name with spaces or quotes stays a single argument.
  std::vector<std::string> argv_text;
  argv_text.push_back(command.program.native());
  for (const auto& a : command.args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // Bare names such as "xdg-open" are looked up on PATH; anything with a slash is started exactly
  // as given.
  const bool search = command.program.native().find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), environ)
                  : posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("could not start the app: " + errno_text(rc));
  // Waits for the child so that it doesn't stay behind as a zombie after it ends. The thread may
  // block for as long as the program is open, hence the detach, and it captures `pid` by value
  // because this function returns first. A wait interrupted by a signal is repeated.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok();
}

// The script takes the path after "--", empties the scene, imports the model and saves it beside
// the original: "cup.glb" gives "cup.blend". Only then does it register its save handler, so this
// first save exports nothing, while each later save writes the model back over the original path.
// The view points at a literal and stays valid. Started through `spawn_detached`, the printed
// markers go to /dev/null.
std::string_view round_trip_blender_script() {
  return R"PY(import os
import sys

import bpy

path = sys.argv[sys.argv.index("--") + 1]
ext = os.path.splitext(path)[1].lower()

# The glTF importer of some Blender releases (3.4, as distributions ship it) still uses numpy.bool,
# an alias that numpy 1.24 removed; without it a .glb or .gltf cannot be opened.
try:
    import numpy
except ImportError:
    numpy = None
if numpy is not None and not hasattr(numpy, "bool"):
    numpy.bool = bool


def has_operator(group, name):
    # Any name reads as an operator here (it fails only when called), so the list is asked instead.
    return name in dir(group)


for obj in list(bpy.context.scene.objects):
    bpy.data.objects.remove(obj, do_unlink=True)

if ext in (".glb", ".gltf"):
    bpy.ops.import_scene.gltf(filepath=path)
elif ext == ".obj":
    if has_operator(bpy.ops.wm, "obj_import"):
        bpy.ops.wm.obj_import(filepath=path)
    else:
        bpy.ops.import_scene.obj(filepath=path)
elif ext == ".fbx":
    bpy.ops.import_scene.fbx(filepath=path)

bpy.ops.wm.save_as_mainfile(filepath=os.path.splitext(path)[0] + ".blend")


@bpy.app.handlers.persistent
def quillmoor_export(*_args):
    try:
        if ext == ".glb":
            bpy.ops.export_scene.gltf(filepath=path, export_format="GLB", export_apply=True,
                                      export_animations=True, export_yup=True)
        elif ext == ".gltf":
            bpy.ops.export_scene.gltf(filepath=path, export_format="GLTF_SEPARATE", export_apply=True,
                                      export_animations=True, export_yup=True)
        elif ext == ".obj":
            if has_operator(bpy.ops.wm, "obj_export"):
                bpy.ops.wm.obj_export(filepath=path)
            else:
                bpy.ops.export_scene.obj(filepath=path)
        elif ext == ".fbx":
            bpy.ops.export_scene.fbx(filepath=path)
        print("QUILLMOOR_EXPORTED " + path, flush=True)
    except Exception as error:
        print("QUILLMOOR_ERROR " + str(error), flush=True)


bpy.app.handlers.save_post.append(quillmoor_export)
)PY";
}

// Any `launch` other than "default" or "app" is taken as Blender, so the caller has to check the
// word first. All later steps use the resolved path `f`, not the one passed in.
Status open_in_app(const fs::path& root, const std::optional<std::string>& app_path, const fs::path& file,
                   std::string_view launch) {
  QM_TRY(fs::path f, resolve_round_trip_file(root, file));
  if (!is_round_trip_kind(f)) return fail("that kind of file can't be sent to another app");
  if (launch == "default") {
    // The desktop's opener hands the file to the application associated with its kind.
    if (find_on_path("xdg-open")) return spawn_detached({"xdg-open", {f.native()}, std::nullopt});
    // Tried when no "xdg-open" is on PATH. It is started by bare name, so its absence shows as a
    // failed start.
    return spawn_detached({"gio", {"open", f.native()}, std::nullopt});
  }
  if (!app_path) return fail("pick an application");
  const fs::path program = *app_path;
  // Being known comes first, then the program is checked anew, because the file at that path may
  // have changed since it was found or picked.
  if (!is_known_app(root, program)) return fail(std::string(kChooseMessage));
  QM_TRY_VOID(check_editor_app(program));
  // The program starts in the file's own folder and gets the file as its only argument.
  if (launch == "app") return spawn_detached({program, {f.native()}, f.parent_path()});

  auto ext = lower_extension(f);
  // Limits the Blender way to the four extensions that the script can import and export.
  if (!ext || (*ext != "glb" && *ext != "gltf" && *ext != "obj" && *ext != "fbx")) return fail("Blender takes a 3D file here");
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("that is not Blender");
  const fs::path folder = f.parent_path();
  if (folder.empty()) return fail("no folder");
  // Placed in the model's folder under a fixed name, so launches from the same folder share one
  // script.
  const fs::path script = folder / "quillmoor_round_trip.py";
  {
    // An earlier copy is replaced; a link left under the name is removed rather than followed.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(script, ec))) fs::remove(script, ec);
    // Has to finish before the start below, since Blender reads the script from disk.
    QM_TRY_VOID(write_plain_file(script, round_trip_blender_script(), false));
  }
  // Blender stops reading options at "--" and leaves the rest to scripts, so the model's path must
  // come after it and "--python" before it.
  return spawn_detached({program, {"--python", script.native(), "--", f.native()}, folder});
}

// The three words are checked before anything else because `open_in_app` would treat an unknown
// one as Blender. `app_path` may be empty only for "default".
Status round_trip_open(const shell::PathResolver& paths, const std::optional<std::string>& app_path,
                       const std::string& file, const std::string& launch) {
  if (launch != "app" && launch != "blender" && launch != "default") return fail("unknown way to open");
  QM_TRY(fs::path root, round_trip_dir(paths));
  return open_in_app(root, app_path, file, launch);
}

}  // namespace qm::round_trip
