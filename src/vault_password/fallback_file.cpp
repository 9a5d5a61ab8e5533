/*
 * Keeps the vault password as one member of a JSON file shared with other members. Each change
 * reads the whole object, edits the member and writes the object back, so a file that cannot be
 * read or parsed stops the change before anything is overwritten. Text buffers that held the
 * file's content are wiped after use, on failure too.
 */
#include "vault_password/fallback_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/atomic_file.h"
#include "vault_password/records.h"

namespace qm::vault_password {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string file_error(const char* verb, const std::string& detail) {
  return std::string("cannot ") + verb + " " + kFallbackFileName + ": " + detail;
}

// The whole file; none when it does not exist. Errors carry the system's text only, so messages
// name the file by its bare name rather than the user's path.
Result<std::optional<std::string>> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(file_error("read", std::strerror(errno)));
  }
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      wipe(buffer, sizeof buffer);
      wipe(bytes.data(), bytes.size());
      return fail(file_error("read", std::strerror(err)));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  wipe(buffer, sizeof buffer);
  return std::optional<std::string>(std::move(bytes));
}

// The system's text at the end of a message of the atomic writer, which names the path first.
std::string system_text(const std::string& message, const fs::path& path) {
  const std::string marker = path.string() + ": ";
  auto at = message.rfind(marker);
  return at == std::string::npos ? message : message.substr(at + marker.size());
}

}  // namespace

// Serialises before touching the disk, so an object that cannot be written as JSON leaves the old
// file as it was. A missing parent folder is an error, not created.
Status write_vault_password_file(const fs::path& path, const json& object) {
  QM_TRY(std::string bytes, serialise_fallback_object(object));
  AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parents = false;
  Status written = write_file_atomic(path, bytes, options);
  wipe(bytes.data(), bytes.size());
  if (!written) return fail(file_error("write", system_text(written.message(), path)));
  return ok();
}

FallbackFile::FallbackFile(const fs::path& app_data_dir) : path_(app_data_dir / kFallbackFileName) {}

// A missing file gives none, a blank one an empty object; `remove` relies on the difference.
Result<std::optional<json>> FallbackFile::read_object() {
  QM_TRY(auto bytes, read_whole(path_));
  if (!bytes) return std::optional<json>();
  auto object = parse_fallback_object(*bytes);
  // Comes before the error check so that the raw text is wiped when parsing fails as well.
  wipe(bytes->data(), bytes->size());
  if (!object) return std::move(object).error();
  return std::optional<json>(std::move(object).value());
}

Result<std::optional<Secret>> FallbackFile::get() {
  QM_TRY(auto object, read_object());
  if (!object) return std::optional<Secret>();
  return password_member(*object);
}

Status FallbackFile::set(const Secret& password) {
  QM_TRY(auto object, read_object());
  json out = object ? std::move(*object) : json::object();
  put_password_member(out, password);
  Status written = write_vault_password_file(path_, out);
  // `out` still holds the password as plain text, so it is wiped whether or not the write
  // succeeded.
  erase_password_member(out);
  return written;
}

// {"a":1,"vault_pw":"x"} is rewritten as {"a":1}, while {"vault_pw":"x"} becomes empty and the
// file is deleted. A file already gone counts as removed.
Status FallbackFile::remove() {
  QM_TRY(auto object, read_object());
  if (!object) return ok();
  erase_password_member(*object);
  if (!object->empty()) return write_vault_password_file(path_, *object);
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(file_error("delete", std::strerror(errno)));
  return ok();
}

}  // namespace qm::vault_password
