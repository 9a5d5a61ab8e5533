/*
 * Keeps the files of a round trip on disk and guards access to them by path. A begin call takes
 * the name from a header, cleans it, sweeps stale folders and writes the bytes into a new "rt-"
 * folder; scan, read and end later receive paths back from the caller. Each of those three first
 * passes its path through resolve_round_trip_file, which compares canonical forms, so they work
 * only strictly below the root. One extension list decides both what may be sent out and what is
 * listed or read back.
 */
#include "round_trip/work.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/atomic_file.h"
#include "records/value.h"
#include "round_trip/text.h"

namespace qm::round_trip {

namespace {

// Entries are lower case because lower_extension folds its result before the lookup. The array
// size must equal the number of names: spare entries would be empty strings, and a name such as
// "a.", whose extension is empty, would then match.
constexpr std::array<std::string_view, 31> kKinds = {
    "png", "jpg", "jpeg", "webp", "gif", "tif", "tiff", "psd", "psb", "svg", "pdf",  "ai",   "eps", "exr", "hdr", "wav",
    "aif", "aiff", "mp3", "flac", "ogg", "m4a", "mp4", "mov", "webm", "glb", "gltf", "obj", "mtl", "fbx", "blend"};

// Linux limits one file name to 255 bytes.
constexpr std::size_t kMaxNameBytes = 255;

std::string errno_text(int err) { return std::generic_category().message(err); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool valid_utf8(std::string_view s) { return rec::utf8_lossy(s) == s; }

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string trim(std::u32string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_white_space(s[b])) ++b;
  while (e > b && is_white_space(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::uint64_t ms_since_epoch(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

// "rt-" and the nanoseconds since the Unix epoch (0 before it), in decimal.
std::string work_folder_name() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  unsigned __int128 n = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  std::reverse(digits.begin(), digits.end());
  return "rt-" + digits;
}

}  // namespace

Status write_plain_file(const fs::path& path, std::string_view bytes, bool must_be_new) {
  // O_EXCL makes an existing name an error, while O_TRUNC replaces the old content; O_NOFOLLOW
  // makes the open fail when the last component is a symbolic link.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (must_be_new ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return fail(errno_text(errno));
  Status written = write_fully(fd, bytes);
  // A delayed write error can surface at close, so it is reported too, unless write_fully has
  // already failed and its message is kept.
  if (::close(fd) != 0 && written.ok()) return fail(errno_text(errno));
  return written;
}

std::string path_text(const fs::path& path) { return rec::utf8_lossy(path.native()); }

Result<fs::path> round_trip_dir(const shell::PathResolver& paths) {
  QM_TRY(fs::path local, paths.app_local_data_dir());
  return local / "round-trip";
}

std::optional<std::string> lower_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == ".." || !valid_utf8(name)) return std::nullopt;
  // The last dot counts: "a.tar.GZ" gives "gz", and "a." gives an empty extension rather than
  // none.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return ascii_lower(std::string_view(name).substr(dot + 1));
}

bool is_round_trip_kind(const fs::path& path) {
  auto ext = lower_extension(path);
  return ext && std::find(kKinds.begin(), kKinds.end(), *ext) != kKinds.end();
}

Result<fs::path> resolve_round_trip_file(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(ec.message());
  // canonical needs an existing path and resolves links and "..", so a link that leads out of the
  // root is judged by its target.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail("that file is not there any more");
  // Comparing whole components keeps a sibling such as "round-trip-old" from passing as
  // "round-trip", which a text prefix test would allow. Reaching the end of the path inside the
  // loop means it is shorter than the root; reaching it after the loop means it is the root
  // itself.
  auto r = canonical_root.begin();
  auto p = canonical.begin();
  for (; r != canonical_root.end(); ++r, ++p)
    if (p == canonical.end() || *p != *r) return fail("that path is not a round-trip file");
  if (p == canonical.end()) return fail("that path is not a round-trip file");
  return canonical;
}

std::string decode_name_header(std::string_view header) {
  std::string bytes;
  bytes.reserve(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) {
    // A percent sign without two hex digits after it stays as it is: "a%20b" becomes "a b", but
    // "100%.png" is unchanged.
    if (header[i] == '%' && i + 2 < header.size()) {
      int hi = hex_digit(header[i + 1]), lo = hex_digit(header[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(header[i]);
  }
  return rec::utf8_lossy(bytes);
}

std::optional<std::string> work_file_name(std::string_view name) {
  std::u32string chars = utf8_scalars(name);
  // Traced on "C:\art\..my:pic.PNG": cutting at the last separator of either kind leaves
  // "..my:pic.PNG", the colon becomes "_", the leading dots go, and the result is "my_pic.png".
  auto sep = chars.find_last_of(U"/\\");
  if (sep != std::u32string::npos) chars.erase(0, sep + 1);
  chars = trim(chars);
  for (char32_t& c : chars)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"\"*:<>?|").find(c) != std::u32string_view::npos) c = U'_';
  chars.erase(0, chars.find_first_not_of(U'.') == std::u32string::npos ? chars.size() : chars.find_first_not_of(U'.'));
  // Removing the dots can expose white space that stood behind them, so the name is trimmed again.
  chars = trim(chars);

  const std::string cleaned = utf8_text(chars);
  if (!is_round_trip_kind(cleaned)) return std::nullopt;
  std::string ext = *lower_extension(cleaned);
  std::u32string stem = trim(std::u32string_view(chars).substr(0, chars.rfind(U'.')));
  // 110 characters of three bytes take 330 bytes; with "png" the loop below cuts them to 83, since
  // 249 + 1 + 3 is 253 and one more character would make 256.
  if (stem.size() > kMaxStemChars) stem.resize(kMaxStemChars);
  // A stem of many-byte characters would not fit in one file name here: shorten it a character at
  // a time until stem, dot and extension fit.
  while (!stem.empty() && utf8_text(stem).size() + 1 + ext.size() > kMaxNameBytes) stem.pop_back();
  std::string stem_text = stem.empty() ? std::string("file") : utf8_text(stem);
  return stem_text + "." + ext;
}

void sweep_work_folders(const fs::path& root, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    if (!path_text(entry.filename()).starts_with("rt-")) continue;
    struct stat st {};
    // lstat dates a link itself, not its target, and remove_all likewise deletes only the link.
    if (::lstat(entry.c_str(), &st) != 0) continue;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A time ahead of now, as after the clock was set back, leaves the entry alone. At exactly
    // kSweepAge, 14 days, the entry already goes.
    if (modified > now) continue;
    if (now - modified >= kSweepAge) {
      std::error_code ignored;
      fs::remove_all(entry, ignored);
    }
  }
}

Result<Begun> start_round_trip(const fs::path& root, std::string_view name, std::string_view bytes) {
  // These checks come before the disk is touched, so a refused file leaves no folder behind.
  if (bytes.empty()) return fail("the file was empty");
  if (bytes.size() > kMaxFileBytes) return fail("the file is too large");
  auto file_name = work_file_name(name);
  if (!file_name) return fail("that kind of file can't be sent to another app");

  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(ec.message());
  sweep_work_folders(root);

  const fs::path dir = root / work_folder_name();
  // mkdir fails when the name already exists, whereas create_directories would accept it, so two
  // calls cannot end up sharing a folder.
  if (::mkdir(dir.c_str(), 0777) != 0) return fail(errno_text(errno));
  const fs::path file = dir / *file_name;
  QM_TRY_VOID(write_plain_file(file, bytes, true));
  return Begun{path_text(dir), path_text(file)};
}

Result<std::string> read_round_trip_file(const fs::path& root, const fs::path& path) {
  QM_TRY(fs::path file, resolve_round_trip_file(root, path));
  // The kind is taken from the canonical path, so for a link the target's extension counts, not
  // the link's.
  if (!is_round_trip_kind(file)) return fail("that kind of file can't be brought back");
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("that is not a file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return fail("the saved file is too large to bring back");
  return read_file(file);
}

bool round_trip_available() { return true; }

Result<Begun> round_trip_begin(const shell::PathResolver& paths, const shell::Payload& payload) {
  const auto* raw = std::get_if<shell::RawPayload>(&payload);
  if (raw == nullptr) return fail("expected the file's bytes");
  return round_trip_begin(paths, raw->headers, raw->bytes);
}

Result<Begun> round_trip_begin(const shell::PathResolver& paths, const shell::Headers& headers, std::string_view bytes) {
  auto header = shell::find_header(headers, "x-name");
  if (!header) return fail("the file has no name");
  // Only tab and printable ASCII pass. Bytes from 0x80 up are refused whether char is signed,
  // where they are negative, or unsigned; other characters have to arrive percent-encoded.
  for (char c : *header)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return fail("the file has no name");
  const std::string name = decode_name_header(*header);
  QM_TRY(fs::path root, round_trip_dir(paths));
  return start_round_trip(root, name, bytes);
}

Result<std::vector<WorkFile>> round_trip_scan(const shell::PathResolver& paths, const std::string& dir) {
  QM_TRY(fs::path root, round_trip_dir(paths));
  QM_TRY(fs::path folder, resolve_round_trip_file(root, dir));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail("that is not a round-trip folder");
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(ec.message());
  std::vector<WorkFile> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::path entry = it->path();
    const std::string name = path_text(entry.filename());
    if (name.starts_with('.') || name.starts_with("~$") || !is_round_trip_kind(entry.filename())) continue;
    struct stat st {};
    // lstat with S_ISREG leaves out links and subfolders; an entry that vanished since it was
    // listed is skipped rather than failing the scan.
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({name, path_text(folder / entry.filename()), static_cast<std::uint64_t>(st.st_size), ms_since_epoch(st.st_mtim)});
  }
  // Newest first; files with the same millisecond are ordered by name, so the order does not
  // depend on how the directory lists them.
  std::sort(files.begin(), files.end(), [](const WorkFile& a, const WorkFile& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name < b.name;
  });
  return files;
}

Result<std::string> round_trip_read(const shell::PathResolver& paths, const std::string& path) {
  QM_TRY(fs::path root, round_trip_dir(paths));
  return read_round_trip_file(root, path);
}

Status round_trip_end(const shell::PathResolver& paths, const std::string& dir) {
  QM_TRY(fs::path root, round_trip_dir(paths));
  QM_TRY(fs::path folder, resolve_round_trip_file(root, dir));
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(ec.message());
  // Only direct children of the root may go: resolve_round_trip_file also accepts deeper paths,
  // and a subfolder of a round trip is not to be removed on its own. The root is made canonical
  // first because folder already is.
  if (folder.parent_path() != canonical_root) return fail("that is not a round-trip folder");
  // Only folders are ended; a plain file beside them (such as the list of chosen programs) stays.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
  fs::remove_all(folder, ec);
  if (ec) return fail(ec.message());
  return ok();
}

}  // namespace qm::round_trip
