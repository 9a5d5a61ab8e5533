#include "asset_protocol/asset_protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "assets/mime.h"
#include "core/safe_fs.h"
#include "core/task_pool.h"
#include "core/unique_fd.h"

namespace qm::asset_protocol {

namespace fs = std::filesystem;

Status AssetScope::allow_file(const fs::path& path) {
  // Opened first, then judged by the descriptor: what is admitted is the file that was opened.
  UniqueFd file(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!file) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a file");
  auto real = real_path(file.get());
  if (!real) return fail("not a file");
  std::lock_guard lock(mutex_);
  files_.insert(*real);
  return ok();
}

bool AssetScope::is_allowed(const fs::path& canonical) const {
  std::lock_guard lock(mutex_);
  return files_.count(canonical) != 0;
}

size_t AssetScope::size() const {
  std::lock_guard lock(mutex_);
  return files_.size();
}

std::optional<fs::path> path_of_request(std::string_view uri_path) {
  std::string decoded;
  if (!shell::percent_decode(uri_path, decoded)) return std::nullopt;
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  // The page encodes the whole absolute path after the first slash, so "/%2Fhome" decodes to
  // "//home"; an unencoded "/home" is the same path.
  while (decoded.size() > 1 && decoded[0] == '/' && decoded[1] == '/') decoded.erase(0, 1);
  if (decoded.size() < 2 || decoded[0] != '/') return std::nullopt;
  return fs::path(decoded);
}

namespace {

shell::SchemeResponse status_only(int status) {
  shell::SchemeResponse r;
  r.status = status;
  return r;
}

struct Range {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

bool parse_number(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// One "bytes=" range against a file of `size` bytes; absent when it cannot be satisfied. A header
// that is not a single byte range is ignored (the whole file is served), as HTTP allows.
enum class RangeRead { none, ok, unsatisfiable };
RangeRead parse_range(std::string_view header, uint64_t size, Range& range) {
  constexpr std::string_view prefix = "bytes=";
  if (header.substr(0, prefix.size()) != prefix) return RangeRead::none;
  header.remove_prefix(prefix.size());
  if (header.find(',') != std::string_view::npos) return RangeRead::none;
  const size_t dash = header.find('-');
  if (dash == std::string_view::npos) return RangeRead::none;
  const std::string_view a = header.substr(0, dash);
  const std::string_view b = header.substr(dash + 1);
  uint64_t first = 0;
  uint64_t last = 0;
  if (a.empty()) {  // the last N bytes
    if (!parse_number(b, last)) return RangeRead::none;
    if (last == 0 || size == 0) return RangeRead::unsatisfiable;
    range = {size - std::min(last, size), size - 1};
    return RangeRead::ok;
  }
  if (!parse_number(a, first)) return RangeRead::none;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else {
    if (!parse_number(b, last) || last < first) return RangeRead::none;
    if (size > 0) last = std::min(last, size - 1);
  }
  if (first >= size) return RangeRead::unsatisfiable;
  range = {first, last};
  return RangeRead::ok;
}

bool read_at(int fd, uint64_t offset, std::string& out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

shell::SchemeResponse serve_asset(const AssetScope& scope, const shell::SchemeRequest& request) {
  if (request.method == "OPTIONS") return status_only(204);
  if (request.method != "GET" && request.method != "HEAD") return status_only(405);
  const auto named = path_of_request(request.path());
  if (!named) return status_only(404);
  // Opened first, then judged by the descriptor (what it is, and where it really is) against the
  // scope, then served from that descriptor: a link or a folder swapped in on the way, before or
  // after any test, can only lead to a file that was admitted, or to nothing.
  UniqueFd file(::open(named->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return status_only(404);
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return status_only(404);
  const auto real = real_path(fd);
  if (!real || !scope.is_allowed(*real)) return status_only(404);
  const fs::path& canonical = *real;
  const auto size = static_cast<uint64_t>(st.st_size);

  shell::SchemeResponse r;
  r.mime = std::string(assets::mime_type(canonical.string()));
  r.headers = {{"accept-ranges", "bytes"}, {"cache-control", "no-store"}};
  Range range;
  const auto range_header = shell::find_header(request.headers, "range");
  const RangeRead read = range_header ? parse_range(*range_header, size, range) : RangeRead::none;
  if (read == RangeRead::unsatisfiable) {
    auto refused = status_only(416);
    refused.headers.push_back({"content-range", "bytes */" + std::to_string(size)});
    return refused;
  }
  if (read == RangeRead::ok) {
    range.last = std::min(range.last, range.first + kMaxRangeBytes - 1);
    r.status = 206;
    r.headers.push_back({"content-range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                              "/" + std::to_string(size)});
  } else {
    if (size > kMaxWholeFileBytes) {
      // Too large for one answer: the first chunk as a range, which media loaders follow up.
      range = {0, kMaxRangeBytes - 1};
      r.status = 206;
      r.headers.push_back({"content-range", "bytes 0-" + std::to_string(range.last) + "/" + std::to_string(size)});
    } else {
      r.status = 200;
      range = {0, size == 0 ? 0 : size - 1};
    }
  }
  const uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  if (request.method == "GET") {
    r.body.resize(static_cast<size_t>(length));
    if (!read_at(fd, range.first, r.body)) return status_only(500);
  }
  return r;
}

void register_asset_scheme(shell::Builder& builder) {
  builder.register_uri_scheme(std::string(kAssetScheme), [](shell::App& app, shell::SchemeRequest request,
                                                            shell::SchemeResponder responder) {
    std::shared_ptr<AssetScope> scope = app.states().shared<AssetScope>();
    if (!scope) {
      responder.respond(status_only(404));
      return;
    }
    // Disk reads stay off the main loop.
    auto slot = std::make_shared<shell::SchemeResponder>(std::move(responder));
    TaskPool::shared().submit([scope, slot, request = std::move(request)] { slot->respond(serve_asset(*scope, request)); });
  });
}

}  // namespace qm::asset_protocol
