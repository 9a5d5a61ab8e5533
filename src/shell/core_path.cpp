// "plugin:path|…": the base folders by number (the XDG folders, and the application's own under its
// identifier) and path arithmetic on texts. Nothing here touches the disk.
#include <filesystem>

#include "core/paths.h"
#include "shell/app.h"
#include "shell/core_commands.h"

namespace qm::shell::core {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The numbers the page uses for the base folders, and the names the path patterns use for them.
constexpr std::pair<int, const char*> kBaseFolders[] = {
    {1, "AUDIO"},      {2, "CACHE"},     {3, "CONFIG"},       {4, "DATA"},      {5, "LOCALDATA"},
    {6, "DOCUMENT"},   {7, "DOWNLOAD"},  {8, "PICTURE"},      {9, "PUBLIC"},    {10, "VIDEO"},
    {11, "RESOURCE"},  {12, "TEMP"},     {13, "APPCONFIG"},   {14, "APPDATA"},  {15, "APPLOCALDATA"},
    {16, "APPCACHE"},  {17, "APPLOG"},   {18, "DESKTOP"},     {19, "EXE"},      {20, "FONT"},
    {21, "HOME"},      {22, "RUNTIME"},  {23, "TEMPLATE"},
};

// For commands that need something to take apart. normalize and is_absolute read with text_arg
// instead, so they accept an empty path.
Result<std::string> path_arg(const json& args, std::string_view key = "path") {
  QM_TRY(std::string path, text_arg(args, key));
  if (path.empty()) return fail("the path is empty");
  return path;
}

// The list itself is required but may be empty: join then answers "." and resolve the current
// folder.
Result<std::vector<std::string>> paths_arg(const json& args) {
  auto it = args.find("paths");
  if (it == args.end() || !it->is_array()) return fail("argument paths must be a list of texts");
  std::vector<std::string> out;
  for (const auto& p : *it) {
    if (!p.is_string()) return fail("argument paths must be a list of texts");
    out.push_back(p.get<std::string>());
  }
  return out;
}

// Lexically normal, without a trailing separator (except for the root), "." for nothing.
std::string normal(const fs::path& p) {
  // Works on the text alone, so "a/./b/../c/" becomes "a/c" and a symbolic link before ".." is not
  // followed. The loop below stops at one character, which keeps "/" whole.
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

// The path commands hold no state; each answer comes from the arguments, and for resolve and
// resolve_directory also from the process's folders.
class PathCommands final : public CommandGroup {
 public:
  PathCommands() : CommandGroup("path") {
    add("resolve_directory", [](Invoke&, const json& args) -> Result<json> {
      QM_TRY(double number, number_arg(args, "directory"));
      const char* name = nullptr;
      // Compared as doubles, so 6 and 6.0 both find DOCUMENT and 6.5 finds nothing, with no
      // conversion of an arbitrary number to int.
      for (const auto& [n, base] : kBaseFolders)
        if (double(n) == number) name = base;
      if (!name) return fail("unknown base folder " + json(number).dump());
      auto folders = base_folders();
      auto it = folders.find(name);
      // A folder may be known by name yet have no entry or an empty one; both count as not
      // available.
      if (it == folders.end() || it->second.empty()) return fail("the base folder " + std::string(name) + " is not available here");
      fs::path folder = it->second;
      Status error = ok();
      auto sub = optional_text_arg(args, "path", error);
      QM_TRY_VOID(error);
      if (sub && !sub->empty()) {
        // The operator /= drops the left side when the right one is absolute, so "/etc" would
        // replace the base folder instead of extending it.
        if (fs::path(*sub).is_absolute()) return fail("the path inside a base folder must be relative: " + *sub);
        folder /= *sub;
      }
      return normal(folder);
    });
    add("resolve", [](Invoke&, const json& args) -> Result<json> {
      QM_TRY(auto paths, paths_arg(args));
      std::error_code ec;
      // The error_code form reports a failure, such as a deleted current folder, as a value
      // instead of an exception.
      fs::path out = fs::current_path(ec);
      if (ec) return fail("the current folder cannot be read: " + ec.message());
      for (const auto& p : paths)
        if (!p.empty()) out /= p;  // an absolute part starts afresh
      return normal(out);
    });
    add("normalize", [](Invoke&, const json& args) -> Result<json> {
      QM_TRY(std::string path, text_arg(args, "path"));
      return normal(path);
    });
    add("join", [](Invoke&, const json& args) -> Result<json> {
      QM_TRY(auto paths, paths_arg(args));
      // Every part is kept: an absolute part is appended, not a new start.
      std::string out;
      // Joined as text, because /= would start afresh at an absolute part: "/a" and "/b" give
      // "/a//b", then "/a/b". Where resolve is given the same two, it answers "/b".
      for (const auto& p : paths) {
        if (p.empty()) continue;
        if (!out.empty()) out += '/';
        out += p;
      }
      return normal(out);
    });
    add("dirname", [](Invoke&, const json& args) -> Result<json> {
      QM_TRY(std::string path, path_arg(args));
      // Normalized first, since a trailing separator would otherwise count as an empty last part:
      // "/a/b/" has to give "/a". The root is refused, and a bare "a" answers ".".
      fs::path p = fs::path(normal(path));
      if (!p.has_relative_path()) return fail("the path has no parent: " + path);
      fs::path parent = p.parent_path();
      return parent.empty() ? std::string(".") : parent.string();
    });
    add("extname", [](Invoke&, const json& args) -> Result<json> {
      QM_TRY(std::string path, path_arg(args));
      std::string ext = fs::path(normal(path)).extension().string();
      // The extension comes with its dot, so a lone "." from "name." is refused along with an
      // empty one. "b.tar.gz" gives "gz"; ".bashrc" has none, as its leading dot starts the name.
      if (ext.size() < 2) return fail("the path has no extension: " + path);
      return ext.substr(1);
    });
    add("basename", [](Invoke&, const json& args) -> Result<json> {
      QM_TRY(std::string path, path_arg(args));
      Status error = ok();
      auto ext = optional_text_arg(args, "ext", error);
      QM_TRY_VOID(error);
      fs::path p = fs::path(normal(path));
      if (!p.has_relative_path()) return fail("the path has no file name: " + path);
      std::string name = p.filename().string();
      if (ext && !ext->empty()) {
        // The ending may be given with or without its dot: "txt" and ".txt" both turn "report.txt"
        // into "report".
        std::string suffix = ext->starts_with('.') ? *ext : "." + *ext;
        // The name must be longer than the suffix, so a file called just ".txt" keeps its name
        // instead of becoming empty.
        if (name.size() > suffix.size() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
      }
      return name;
    });
    add("is_absolute", [](Invoke&, const json& args) -> Result<json> {
      QM_TRY(std::string path, text_arg(args, "path"));
      return json(fs::path(path).is_absolute());
    });
  }
};

}  // namespace

std::unique_ptr<Plugin> make_path_commands() { return std::make_unique<PathCommands>(); }

}  // namespace qm::shell::core
