#include "ai_read/paths.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <type_traits>

#include "ai_read/text.h"
#include "records/value.h"

namespace qm::ai_read {

namespace fs = std::filesystem;

namespace {

Error could_not_read(const std::error_code& ec) { return fail(std::string(kCouldNotRead) + ec.message()); }
Error could_not_read_errno() { return could_not_read(std::error_code(errno, std::system_category())); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool is_network_path(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\v\f\r");
  text = first == std::string_view::npos ? std::string_view() : text.substr(first);
  if (starts_with(text, "\\\\?\\UNC\\") || starts_with(text, "\\\\?\\unc\\")) return true;
  if (starts_with(text, "\\\\?\\")) return false;
  return starts_with(text, "\\\\") || starts_with(text, "//");
}

Result<fs::path> check_ai_read_path(std::string_view path) {
  const std::string trimmed = trim(path);
  if (trimmed.empty()) return fail("no path given");
  if (char_count(trimmed) > kMaxPathChars) return fail("that path is too long");
  if (is_network_path(trimmed)) return fail(std::string(kNotLocal));
  // A local path here has no drive or share prefix to check: it is absolute or it is not.
  fs::path out(trimmed);
  if (!out.is_absolute()) return fail("give the file's full path");
  return out;
}

bool is_network_file_system(std::uint64_t type) {
  switch (type) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CODA_SUPER_MAGIC:
    case CEPH_SUPER_MAGIC:
    case V9FS_MAGIC:
    case NCP_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

bool is_on_network_share(const fs::path& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return false;
  using Type = std::make_unsigned_t<decltype(st.f_type)>;  // the magic numbers are unsigned
  return is_network_file_system(static_cast<Type>(st.f_type));
}

Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return could_not_read(ec);
  return out;
}

std::string display_path(const fs::path& canonical) { return rec::utf8_lossy(canonical.native()); }

Result<std::string> read_approved_file(const fs::path& given, const fs::path& approved) {
  QM_TRY(fs::path now, canonical_path(given));
  if (now != approved) return fail("the file changed while it was being approved");

  struct stat st {};
  if (::stat(now.c_str(), &st) != 0) return could_not_read_errno();
  if (!S_ISREG(st.st_mode)) return fail("that is not a file");

  // The canonical path holds no link, so a link put in its place since is refused rather than
  // followed; non-blocking so that a pipe swapped in cannot hold the open.
  Fd file{::open(now.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) return could_not_read_errno();
  if (::fstat(file.fd, &st) != 0) return could_not_read_errno();
  if (!S_ISREG(st.st_mode)) return fail("that is not a file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxReadBytes) return fail("that file is too large");

  // Read in place into a buffer of the file's length; a file that grew meanwhile is read on, up to
  // the limit.
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() >= kMaxReadBytes) break;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() + (1 << 16), kMaxReadBytes)));
    }
    const ssize_t got = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return could_not_read_errno();
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace qm::ai_read
