/*
 * Picks links of the configured URL schemes out of command lines, hands them to the page and
 * registers the program as their handler. `setup` has to run first, because both the filtering and
 * the registration depend on the schemes it reads. Links from the launch wait until the page asks
 * for them; those of a later launch replace them and are also sent as an event. The mutex guards
 * the current links only, while the scheme list is read without it.
 */
#include "deep_link/deep_link.h"

#include <cctype>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "records/value.h"
#include "shell/app.h"
#include "shell/invoke.h"

namespace qm::deep_link {

namespace fs = std::filesystem;

namespace {

// Scheme names ignore case. Only A to Z are folded, whatever the locale, and other bytes must
// match exactly.
bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A scheme as URLs write it: a letter, then letters, digits, "+", "-" or ".".
bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// A text that a desktop entry can carry: UTF-8 without control characters (a line break would add
// lines of its own to the entry).
bool entry_safe(std::string_view text) {
  // A text that the lossy conversion would change is refused rather than written altered.
  if (rec::utf8_lossy(text) != text) return false;
  // Read as unsigned char, since the bytes of a multi-byte character would be negative as signed
  // char and count as below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// One argument of an Exec line: quoted, with the characters the quoting rules reserve escaped, then
// the backslashes doubled once more for the entry's string escapes, and "%" written as "%%".
std::string exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // This pass must come second, because it also doubles the backslashes just added: "$" becomes
  // "\$" and then "\\$", and one backslash in the path ends up as four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

DeepLinkPlugin::DeepLinkPlugin(std::vector<std::string> args) : args_(std::move(args)) {}

Status DeepLinkPlugin::setup(shell::App&, const nlohmann::json& settings) {
  // Cleared so that a repeated set-up does not add to the old list. Missing or wrongly typed
  // settings and invalid schemes are skipped without an error.
  schemes_.clear();
  if (settings.is_object()) {
    auto desktop = settings.find("desktop");
    if (desktop != settings.end() && desktop->is_object()) {
      auto schemes = desktop->find("schemes");
      if (schemes != desktop->end() && schemes->is_array())
        for (const auto& s : *schemes)
          if (s.is_string() && valid_scheme(s.get_ref<const std::string&>())) schemes_.push_back(s.get<std::string>());
    }
  }
  // Skips the program name. With one argument or none both iterators are the end, which gives an
  // empty list without stepping past it.
  std::vector<std::string> own(args_.size() > 1 ? args_.begin() + 1 : args_.end(), args_.end());
  std::lock_guard lock(mutex_);
  current_ = links_in(own);
  return ok();
}

std::vector<std::string> DeepLinkPlugin::links_in(const std::vector<std::string>& args) const {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    const size_t colon = arg.find(':');
    if (colon == std::string::npos || !entry_safe(arg)) continue;
    for (const auto& scheme : schemes_)
      if (iequal_ascii(std::string_view(arg).substr(0, colon), scheme)) {
        links.push_back(arg);
        // One match is enough; an argument is listed once even if the settings repeat its scheme.
        break;
      }
  }
  return links;
}

void DeepLinkPlugin::handle_arguments(shell::App& app, const std::vector<std::string>& args) {
  std::vector<std::string> links = links_in(args);
  // A launch without links leaves the current ones in place and sends no event.
  if (links.empty()) return;
  {
    // The links are stored before the event goes out, so a page that then asks for them gets the
    // new ones. The lock ends before `emit`, so whatever that sets off can call `current` without
    // meeting a held mutex.
    std::lock_guard lock(mutex_);
    current_ = links;
  }
  rec::Value payload = rec::Value::array();
  for (const auto& l : links) payload.push_back(l);
  app.emit(kNewUrlEvent, rec::dump(payload));
}

std::vector<std::string> DeepLinkPlugin::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool DeepLinkPlugin::handle(std::string_view command, shell::Invoke& call) {
  if (command != "get_current") return false;
  const std::vector<std::string> links = current();
  // Without links the answer is null, not an empty array. Reading does not clear them, so asking
  // again gives the same answer.
  if (links.empty()) {
    call.resolver().resolve_null();
    return true;
  }
  rec::Value payload = rec::Value::array();
  for (const auto& l : links) payload.push_back(l);
  call.resolver().resolve_json(rec::dump(payload));
  return true;
}

Status DeepLinkPlugin::register_all() const {
  if (schemes_.empty()) return ok();
  // The user's applications folder: "applications" in the XDG data folder.
  return write_desktop_entry(app_dirs().data.parent_path() / "applications", current_exe(), schemes_);
}

// The cast also yields nullptr when a plugin of another type is registered under this name.
DeepLinkPlugin* find_plugin(const shell::App& app) { return dynamic_cast<DeepLinkPlugin*>(app.plugin(kPluginName)); }

Status write_desktop_entry(const fs::path& applications, const fs::path& exe, const std::vector<std::string>& schemes) {
  if (!exe.is_absolute() || !entry_safe(exe.native()))
    return fail("the program's path cannot be written into a desktop entry: " + rec::utf8_lossy(exe.native()));
  std::string mime;
  for (const auto& s : schemes) {
    // Checked here too, because this function can be called with any list, and a ";" or line break
    // in a scheme would change the entry.
    if (!valid_scheme(s)) return fail("not a URL scheme: " + s);
    mime += "x-scheme-handler/" + s + ";";
  }
  // "%u" is appended outside `exec_argument`, which would turn it into a literal "%%u"; the
  // desktop replaces it with the link. NoDisplay keeps the entry out of the menus.
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + std::string(kProductName) +
                            "\nExec=" + exec_argument(exe.native()) + " %u\nTerminal=false\nNoDisplay=true\nMimeType=" +
                            mime + "\n";
  const fs::path file = applications / (exe.filename().string() + "-handler.desktop");
  // A file that cannot be read counts as changed and is written anew.
  if (auto existing = read_file(file); existing && *existing == entry) return ok();
  return write_file_atomic(file, entry);
}

}  // namespace qm::deep_link
