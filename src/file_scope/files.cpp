/*
 * Wraps the POSIX file calls and converts between local paths and file URLs. Failures come back as
 * values, so each caller decides whether to log, stop or go on. The two URL functions work in
 * opposite directions: one escapes a path byte by byte, the other strips the scheme and host, cuts
 * off any query and undoes the escapes.
 */
#include "file_scope/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/atomic_file.h"
#include "core/unique_fd.h"
#include "records/doc.h"

namespace qm::file_scope {

namespace fs = std::filesystem;

Result<std::optional<std::string>> read_if_exists(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Only a missing file counts as "none". Any other error, such as a denied permission, stays a
    // failure, so a caller can tell "nothing saved" from "could not look".
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(std::strerror(errno));
  }
  QM_TRY(std::string bytes, read_fully(fd.get()));
  return std::optional<std::string>(std::move(bytes));
}

Status write_in_place(const fs::path& path, std::string_view bytes) {
  // The mode given here is narrowed by the umask and ignored for a file that already exists; the
  // fchmod below sets it in both cases.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  ::fchmod(fd, 0600);
  if (Status written = write_fully(fd, bytes); !written) {
    ::close(fd);
    return written;
  }
  // Some file systems report a delayed write error only at close, so the result of close decides
  // success too.
  if (::close(fd) != 0) return fail(std::strerror(errno));
  return ok();
}

bool is_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = rec::detail::utf8_sequence(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// Bytes a file URL's path carries as they are; everything else is %-encoded.
bool plain_in_path(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '%': case '\\':
      return false;
    default:
      return true;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> file_url(const fs::path& path) {
  const std::string& text = path.native();
  if (!path.is_absolute()) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : text) {
    if (plain_in_path(c)) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      // The high four bits come first: a space, 0x20, becomes "%20", and the two bytes C3 A9
      // become "%C3%A9".
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0xF]);
    }
  }
  return url;
}

std::optional<fs::path> path_from_file_url(std::string_view url) {
  if (url.size() < 5 || !(url.substr(0, 5) == "file:" || url.substr(0, 5) == "FILE:")) return std::nullopt;
  std::string_view rest = url.substr(5);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  rest.remove_prefix(slash);
  // The cut comes before decoding, so an escaped "%3F" still ends up as a "?" inside the file
  // name.
  if (const size_t end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands. "%41" gives 4 * 16 + 1 = 65, the
    // letter "A".
    if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2])));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  // A NUL would end the path early where the system reads it.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return fs::path(path);
}

}  // namespace qm::file_scope
