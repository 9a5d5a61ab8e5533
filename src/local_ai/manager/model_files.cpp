/*
 * Checks model file names against a fixed list of endings and a narrow character set, and provides
 * the folder the models live in.
 */
#include "local_ai/manager/model_files.h"

#include <array>
#include <string_view>

#include "core/paths.h"

namespace qm::local_ai {

Result<std::string> check_model_file_name(const std::string& name) {
  static constexpr std::array<std::string_view, 10> kExtensions = {
      ".gguf", ".onnx", ".bin", ".safetensors", ".mmproj", ".json", ".ckpt", ".txt", ".pt", ".pth"};
  const auto refused = [&] { return fail("invalid model file name: " + name); };
  const std::string_view n = name;
  bool known = false;
  // Case matters here: "a.gguf" matches, "a.GGUF" doesn't.
  for (auto ext : kExtensions) known = known || (n.size() >= ext.size() && n.substr(n.size() - ext.size()) == ext);
  // A matched ending means at least three characters, so front() has something to read; a bare
  // ".bin" is refused by its leading dot.
  if (!known || n.size() > 255 || n.front() == '.') return refused();
  for (char c : n) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_';
    if (!allowed) return refused();
  }
  // Separators are refused above; this also turns down "a..gguf".
  if (n.find("..") != std::string_view::npos) return refused();
  return name;
}

Result<std::filesystem::path> models_dir() {
  const auto data = app_dirs().data;
  if (data.empty()) return fail("no app data dir: the data folder is unknown");
  const auto dir = data / "local-models";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("create models dir: " + ec.message());
  return dir;
}

}  // namespace qm::local_ai
