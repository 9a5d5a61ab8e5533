/*
 * Answers questions about the media helpers and their files, downloads what is missing and deletes
 * what is no longer wanted. Folders come from the path helpers, file names are checked before they
 * are joined to a folder here, and the transfers themselves are left to dl::download_model_file().
 * The two delete commands first take the media engine's lock without waiting and hold it until
 * they return, so they can't overlap with work that holds the same lock. The other commands don't
 * take that lock.
 */
#include "local_media/commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "local_ai/store/model_store.h"

namespace qm::local_media {

namespace fs = std::filesystem;
namespace dl = local_ai::download;

namespace {

// Ties names reported to the screen to the helpers they depend on; one helper can offer several
// names, and one name can need several helpers.
struct Capability {
  std::vector<std::string_view> helpers;  // all of them must be built
  std::vector<std::string_view> names;
};

// Built on the first call and shared afterwards. The order of the rows is the order in which
// local_media_supported() reports the names.
const std::vector<Capability>& capabilities() {
  static const std::vector<Capability> table = {
      {{"quillmoor-sd"}, {"image", "video"}},
      {{"quillmoor-trellis"}, {"model3d"}},
      {{"quillmoor-ace-lm", "quillmoor-ace-synth"}, {"ace_step"}},
      {{"quillmoor-qwen-tts"}, {"qwen_tts"}},
      {{"quillmoor-sat"}, {"stable_audio_open"}},
      {{"quillmoor-sa3"}, {"stable_audio3"}},
      {{"quillmoor-audiocpp"}, {"audio_cpp"}},
      {{"quillmoor-crispasr"}, {"cosyvoice"}},
  };
  return table;
}

constexpr const char* kBusy = "a generation is running; stop it first";

// The media engine lock without waiting; a running job (or a broken lock) refuses the delete.
Result<Guarded<std::monostate>::Lock> take_idle_engine(LocalMediaState& state) {
  // Two layers are unwrapped: the outer result tells whether the attempt worked, the inner value
  // whether the lock was free. The caller must keep the returned lock in a named variable, since
  // it is released when that goes away.
  auto taken = state.engine.try_lock();
  if (!taken || !taken.value()) return fail(kBusy);
  return std::move(*taken.value());
}

// Looks at the entry itself without following a link, so a link whose target is gone still counts
// as present and can be deleted.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Passes a failed path lookup through unchanged and otherwise makes the folder with its parents. A
// folder that already exists isn't an error.
Result<fs::path> created(Result<fs::path> dir, const std::string& what) {
  if (!dir) return dir;
  std::error_code ec;
  fs::create_directories(dir.value(), ec);
  if (ec) return fail(what + ec.message());
  return dir;
}

}  // namespace

std::vector<std::string> local_media_supported() {
  std::vector<std::string> out;
  for (const auto& cap : capabilities()) {
    bool built = true;
    // One helper that isn't built rules out the whole row: "ace_step" needs both quillmoor-ace-lm
    // and quillmoor-ace-synth.
    for (auto helper : cap.helpers) built = built && media_helper_built(helper);
    if (built) out.insert(out.end(), cap.names.begin(), cap.names.end());
  }
  return out;
}

Result<bool> local_media_model_ready(const shell::PathResolver& paths, const std::string& model,
                                     const std::vector<std::string>& files) {
  QM_TRY(fs::path dir, media_model_dir(paths, model));
  for (const auto& file : files) {
    // A malformed name is an error, not a "not ready" answer. The loop stops at the first missing
    // file, so names after it aren't checked.
    QM_TRY_VOID(local_ai::check_model_file_name(file));
    if (!local_ai::model_file_exists(dir, file)) return false;
  }
  return !files.empty();
}

Result<std::vector<WordList>> local_media_word_lists(const shell::PathResolver& paths) {
  QM_TRY(fs::path dir, word_lists_dir(paths));
  std::vector<WordList> out;
  for (const auto& entry : WORD_LISTS)
    out.push_back({std::string(entry.file), entry.size_bytes, local_ai::model_file_exists(dir, entry.file)});
  return out;
}

Status local_media_download_word_list(const shell::PathResolver& paths, dl::DownloadRegistry& registry,
                                      const std::string& file, const dl::DlChannel& on_event,
                                      const dl::DownloadSettings& settings, std::string_view base) {
  // Looked up before the folder is made, so an unknown name leaves nothing on disk. From here on
  // the table's name and digest are used, not the caller's text.
  const WordListEntry* entry = find_word_list(file);
  if (!entry) return fail("unknown word list: " + file);
  QM_TRY(fs::path dir, created(word_lists_dir(paths), "create word list dir: "));
  dl::DownloadSpec spec;
  spec.url = std::string(base) + "/" + std::string(kWordListsSubdir) + "/" + std::string(kWordListsVersion) + "/" +
             std::string(entry->file);
  spec.file = std::string(entry->file);
  spec.sha256 = std::string(entry->sha256);
  return dl::download_model_file(registry, dir, spec, on_event, settings);
}

Status local_media_download_file(const shell::PathResolver& paths, dl::DownloadRegistry& registry,
                                 const std::string& url, const std::string& model, const std::string& file,
                                 bool custom, const std::optional<std::string>& sha256,
                                 const std::optional<std::string>& token, const dl::DlChannel& on_event,
                                 const dl::DownloadSettings& settings) {
  // Runs before the folder is created, so a refused download leaves no empty model folder. The
  // value it returns, not the caller's flag, goes into the download.
  QM_TRY(bool is_custom, dl::check_custom_download(model, custom));
  QM_TRY(fs::path dir, created(media_model_dir(paths, model), "create model dir: "));
  return dl::download_model_file(registry, dir, dl::DownloadSpec{url, file, sha256, token, is_custom}, on_event,
                                 settings);
}

Status local_media_delete_model(const shell::PathResolver& paths, LocalMediaState& state, const std::string& model) {
  QM_TRY(auto engine, take_idle_engine(state));
  QM_TRY(fs::path dir, media_model_dir(paths, model));
  std::error_code ec;
  // A folder that doesn't exist is no error for remove_all, so deleting a model twice succeeds
  // both times.
  fs::remove_all(dir, ec);
  if (ec) return fail("delete failed: " + ec.message());
  return ok();
}

Status local_media_delete_files(const shell::PathResolver& paths, LocalMediaState& state, const std::string& model,
                                const std::vector<std::string>& files) {
  QM_TRY(auto engine, take_idle_engine(state));
  QM_TRY(fs::path dir, media_model_dir(paths, model));
  // Files are handled one by one, so those before a failing name or a failed delete stay deleted.
  // Missing files are skipped, which makes a repeated name or a second call harmless.
  for (const auto& file : files) {
    QM_TRY(std::string name, local_ai::check_model_file_name(file));
    const fs::path path = dir / name;
    if (!entry_exists(path)) continue;
    // unlink removes a file or a link, never a folder.
    if (::unlink(path.c_str()) != 0) return fail(std::string("delete failed: ") + std::strerror(errno));
  }
  std::error_code ec;
  // The folder goes only when nothing else is left in it. An error here is ignored on purpose of
  // the result: the requested files are already gone, so the command still succeeds.
  if (fs::is_directory(dir, ec) && fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
  return ok();
}

}  // namespace qm::local_media
