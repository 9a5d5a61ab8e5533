/*
 * Checks an import request and turns it into a plan for the copy. plan_import() tests the id, file
 * count and source once, then takes each entry through its name, kind, location, size and digest
 * checks; the first failure ends the whole plan. The result describes the disk at that moment, so
 * size, device and inode are recorded for the copy to compare with the file it opens.
 */
#include "local_ai/import/plan.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "local_ai/custom_files/rules.h"
#include "local_ai/download/text.h"
#include "local_ai/import/source.h"
#include "local_ai/store/model_store.h"

namespace qm::local_ai::model_import {

namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  // The length test comes first: with a shorter `s` the subtraction would wrap and substr() would
  // throw.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

Status check_target_name(const ImportRequest& request, const std::string& file) {
  if (request.runtime == ModelRuntime::files) {
    QM_TRY_VOID(custom_files::check_custom_path(file));
    // The copy builds its target from the last path component alone, so "a/b.bin" would lose its
    // folder.
    if (file.find('/') != std::string::npos)
      return fail(file + ": an import keeps each file at the top of the model's folder");
    return ok();
  }
  QM_TRY_VOID(check_model_file_name(file));
  if (!is_importable_file(file))
    return fail(file + ": only .gguf, .safetensors, .json and PyTorch checkpoint files can be imported");
  return ok();
}

Result<std::optional<std::string>> expected_digest(const std::optional<std::string>& given) {
  if (!given) return std::optional<std::string>();
  // Lower-cased because the copy compares digests as plain strings, where "AB" and "ab" differ.
  std::string digest = download::text::lower_ascii(download::text::trim(*given));
  // A blank digest counts as none given, so the copy skips the comparison.
  if (digest.empty()) return std::optional<std::string>();
  bool hex = digest.size() == 64;
  for (char c : digest) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) return fail("a sha256 must be 64 hex characters");
  return std::optional<std::string>(std::move(digest));
}

}  // namespace

Result<ImportPlan> plan_import(const fs::path& root, const ImportRequest& request) {
  QM_TRY(std::string id, custom_files::check_custom_id(request.id));
  if (request.files.empty()) return fail("choose at least one file");
  if (request.files.size() > kMaxImportFiles)
    return fail("a model can have at most " + std::to_string(kMaxImportFiles) + " files");
  const bool text = request.runtime == ModelRuntime::text;
  if (text && request.files.size() > 1) return fail("a text model is one .gguf file");
  QM_TRY(ChosenPlace place, resolve_picked_path(request.source));

  ImportPlan plan;
  plan.own_folder = !text;
  // A text model sits directly in the shared root; with id "m1" the others get root/m1 to
  // themselves.
  plan.folder = text ? root : root / id;
  std::error_code ec;
  // symlink_status() does not follow links, so even a dangling link counts as taking the name.
  if (!text && fs::exists(fs::symlink_status(plan.folder, ec)))
    return fail("a model with this id is already on this device");

  std::set<std::string> used;
  for (const ImportFile& entry : request.files) {
    const std::string& file = entry.file;
    const std::string& from = entry.from;
    QM_TRY_VOID(check_target_name(request, file));
    if (lower_extension(from) != lower_extension(file)) return fail(from + " and " + file + " are different kinds of file");
    // The existence test below cannot catch a repeated target, since nothing has been written yet.
    if (!used.insert(file).second) return fail(file + " is listed twice");
    if (text && !ends_with(file, ".gguf")) return fail("a text model is one .gguf file");
    QM_TRY(fs::path source, check_inside_folder(place.folder, place.file, from));
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return fail("read " + from + ": " + std::strerror(errno));
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size == 0) return fail(from + " is empty");
    if (size > (ends_with(file, ".json") ? kMaxJsonBytes : kMaxModelBytes)) return fail(from + " is too large");
    fs::path destination = plan.folder / file;
    if (fs::exists(fs::symlink_status(destination, ec)))
      return fail(file + " is already on this device");
    QM_TRY(std::optional<std::string> digest, expected_digest(entry.sha256));
    plan.files.push_back({std::move(source), std::move(destination), file, from, std::move(digest), size, st.st_dev,
                          st.st_ino});
  }
  return plan;
}

}  // namespace qm::local_ai::model_import
