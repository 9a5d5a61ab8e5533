/*
 * Saves a caption or picture next to a video, taking the bytes and two headers from one raw
 * request. The command decodes the headers, runs the target checks and only then hands folder and
 * name to the writer, so nothing is created for a refused request. The writer tries numbered names
 * in turn and lets the file system decide which one is free.
 */
#include "publish/publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "core/atomic_file.h"
#include "file_scope/files.h"
#include "file_scope/grants.h"
#include "round_trip/text.h"
#include "round_trip/work.h"
#include "shell/scheme.h"

namespace qm::publish {

namespace {

// Compared whole with the result of lower_extension, so a new kind must be written in lower case
// and without a dot.
constexpr std::array<std::string_view, 5> kVideoKinds = {"mp4", "webm", "mov", "m4v", "mkv"};
constexpr std::array<std::string_view, 5> kBesideKinds = {"srt", "vtt", "jpg", "jpeg", "png"};

bool extension_in(const fs::path& path, const auto& kinds) {
  auto ext = round_trip::lower_extension(path);
  return ext && std::find(kinds.begin(), kinds.end(), *ext) != kinds.end();
}

std::string errno_text(int err) { return std::generic_category().message(err); }

Error write_error(int err) { return fail("could not write the file: " + errno_text(err)); }

// Length, first and last character, and the characters no name may hold.
bool follows_name_rules(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  // The leading-dot test also rules out "." and "..".
  if (name.front() == '.' || name.back() == ' ') return false;
  if (!file_scope::is_utf8(name)) return false;
  constexpr std::u32string_view kRefused = U"\"*/:<>?\\|";
  for (char32_t c : round_trip::utf8_scalars(name)) {
    // Tested on scalars, not bytes: "É" is the bytes C3 89, and 89 alone would look like a control
    // character.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (kRefused.find(c) != std::u32string_view::npos) return false;
  }
  return true;
}

bool is_header_text(std::string_view value) {
  // Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7E).
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace

bool is_video_kind(const fs::path& path) { return extension_in(path, kVideoKinds); }
bool is_beside_kind(const fs::path& path) { return extension_in(path, kBesideKinds); }

Result<std::string> header_text(const shell::Headers& headers, std::string_view name) {
  auto missing = [&] { return fail("missing " + std::string(name)); };
  auto value = shell::find_header(headers, name);
  if (!value || !is_header_text(*value)) return missing();
  std::string decoded;
  // Checked after decoding, because "%FF" is printable ASCII yet decodes to a byte that is not
  // UTF-8.
  if (!shell::percent_decode(*value, decoded) || !file_scope::is_utf8(decoded)) return missing();
  return decoded;
}

std::vector<std::string> candidate_names(std::string_view name) {
  std::vector<std::string> names{std::string(name)};
  const auto dot = name.rfind('.');
  // Only the last dot splits: "a.b.srt" gives "a.b (2).srt". Without a dot, `dot` is npos, the
  // stem is the whole name and the extension is empty.
  const std::string_view stem = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  for (int n = 2; n <= kMaxCandidates; ++n)
    names.push_back(std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext));
  return names;
}

Result<Target> check_publish_target(const std::string& video, const std::string& name, const shell::App& app) {
  const fs::path path(video);
  if (!path.is_absolute() || !is_video_kind(path)) return fail("that is not a video the app saved");
  // Comes before the file is looked at, so a path outside the scope gets the same answer whether
  // or not it exists.
  if (!file_scope::is_path_in_scope(app, path)) return fail("that video was not chosen in this app");
  std::error_code ec;
  // With `ec` this overload does not throw; a failed lookup counts as no file.
  if (!fs::is_regular_file(path, ec)) return fail("the video is not there");
  fs::path folder = path.parent_path();
  if (folder.empty()) return fail("the video has no folder");
  if (!follows_name_rules(name)) return fail("that is not a file name this can write");
  if (fs::path(name).filename() != fs::path(name) || !is_beside_kind(name))
    return fail("only captions and pictures are written beside a video");
  return Target{std::move(folder), name};
}

Result<std::string> write_beside_video(const fs::path& folder, std::string_view name, std::string_view bytes) {
  for (const std::string& candidate : candidate_names(name)) {
    const fs::path file = folder / candidate;
    // O_EXCL claims the name in one step and also refuses a link left under it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      // Only a taken name moves on to the next candidate. Other errors, such as a missing
      // permission, end the attempt.
      if (errno == EEXIST) continue;
      return write_error(errno);
    }
    Status written = write_fully(fd, bytes);
    // A failed close can be the first sign that the bytes did not reach the disk.
    if (::close(fd) != 0 && written.ok()) written = fail(errno_text(errno));
    // The exclusive create succeeded, so the file removed here is the one this call made.
    if (!written) {
      ::unlink(file.c_str());
      return fail("could not write the file: " + written.message());
    }
    // May differ from the name asked for, so the caller must use this one.
    return candidate;
  }
  return fail("no free file name");
}

Result<std::string> publish_write_beside(const shell::App& app, const shell::Payload& payload) {
  const auto* raw = std::get_if<shell::RawPayload>(&payload);
  if (raw == nullptr) return fail("expected the file's bytes");
  // Size is checked before the headers are decoded; exactly kMaxFileBytes is accepted.
  if (raw->bytes.empty() || raw->bytes.size() > kMaxFileBytes) return fail("that file is empty or too large");
  QM_TRY(std::string video, header_text(raw->headers, kVideoHeader));
  QM_TRY(std::string name, header_text(raw->headers, kNameHeader));
  QM_TRY(Target target, check_publish_target(video, name, app));
  if (file_scope::is_path_forbidden(app, target.folder / target.name)) return fail("the page may not write there");
  return write_beside_video(target.folder, target.name, raw->bytes);
}

}  // namespace qm::publish
