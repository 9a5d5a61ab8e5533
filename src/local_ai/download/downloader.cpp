/*
 * Downloads a file over HTTP into a ".part" file beside its destination, continuing an earlier
 * attempt where possible, and renames it into place once it is whole. A registry entry per
 * download blocks a second run under the same key and carries its cancel flag. Bytes already on
 * disk are read back first to rebuild the count and digest; the request then asks for the rest,
 * and the handler decides from the response head whether to append, start again or stop. The
 * count, the digest and the part file must describe the same bytes throughout.
 */
#include "local_ai/download/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "core/atomic_file.h"
#include "local_ai/download/sha256.h"
#include "local_ai/download/text.h"
#include "local_ai/manager/model_files.h"

namespace qm::local_ai::download {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using text::trim;

namespace {

constexpr size_t kReadBuffer = 1 << 20;   // reading back a part file
constexpr size_t kWriteBuffer = 1 << 20;  // gathering body chunks before they go to the disk

std::string errno_text(int err) { return std::strerror(err); }

// An unsigned decimal number, as the standard parsers read it (an optional '+', digits only).
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a next digit of 5 just reaches
    // the 64-bit maximum and passes, while 6 is rejected.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Stops at the maximum instead of wrapping, so a huge length from the server can't turn into a
// small total that passes the size limit.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Rounds down to whole GiB: 1.5 GiB is shown as "1 GiB".
std::string gib_text(uint64_t bytes) { return std::to_string(bytes >> 30) + " GiB"; }

// An empty channel means nobody listens, and the channel's result is ignored, so reporting can't
// fail a download.
template <typename Kind>
void emit(const DlChannel& channel, Kind kind) {
  if (channel) (void)channel(DlEvent{std::move(kind)});
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Removes a leftover file; anything else under its name (a folder) is left to fail the download.
void remove_leftover(const fs::path& path) { ::unlink(path.c_str()); }

// Returns the trimmed validator, or nothing when the file is missing, empty, unreadable or not
// visible ASCII. Without a digest, nothing here means the download starts from zero.
std::optional<std::string> read_validator(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Unreadable, or far too long for a validator: none.
    if (n < 0 || text.size() > 65536) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  const std::string_view value = trim(text);
  if (value.empty() || !text::visible_ascii(value)) return std::nullopt;
  return std::string(value);
}

// "<validator>.tmp": where the validator is written before it is renamed over the old one.
fs::path validator_temp_path(const fs::path& validator) {
  // Appends to the whole name rather than replacing the extension, so the temporary file stays in
  // the same folder and the rename stays on one file system.
  fs::path temp = validator;
  temp += ".tmp";
  return temp;
}

// Writes the validator through its temporary sibling, renamed over it.
Status write_validator(const fs::path& path, const std::string& value) {
  const fs::path temp = validator_temp_path(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text(errno));
  if (Status written = write_fully(fd, value); !written) {
    ::close(fd);
    remove_quietly(temp);
    return written;
  }
  if (::close(fd) != 0) {
    // errno is saved first because removing the temporary file may overwrite it.
    const int err = errno;
    remove_quietly(temp);
    return fail(errno_text(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    remove_quietly(temp);
    return fail(errno_text(err));
  }
  return ok();
}

// The part file while the body streams in: chunks gather in one fixed buffer and go to the disk a
// megabyte at a time. Nothing else of the file is ever held in memory.
class PartWriter {
 public:
  // Early returns that skip an explicit close still put the buffered bytes on disk, so a later
  // attempt can continue from them.
  ~PartWriter() { close_quietly(); }

  Status open(const fs::path& path, bool append) {
    // Append continues a resumed part; otherwise whatever the part held is cut to zero before new
    // bytes arrive.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd_ < 0) return fail(errno_text(errno));
    buffer_.reserve(kWriteBuffer);
    return ok();
  }
  bool is_open() const { return fd_ >= 0; }

  Status write(std::string_view chunk) {
    // Flushing first keeps the bytes in order, also for a large chunk that bypasses the buffer.
    // With 1,000,000 bytes held, a chunk of 100,000 would pass 1,048,576, so the held bytes are
    // written and the chunk starts a new buffer.
    if (buffer_.size() + chunk.size() > kWriteBuffer) QM_TRY_VOID(flush());
    if (chunk.size() >= kWriteBuffer) return write_all(chunk);
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    return ok();
  }

  Status flush() {
    if (buffer_.empty()) return ok();
    Status written = write_all(std::string_view(buffer_.data(), buffer_.size()));
    // Cleared even after a failed write, so that a later close_quietly does not write the same
    // bytes a second time.
    buffer_.clear();
    return written;
  }

  // Everything written so far on the disk for good, then closed.
  Status sync_and_close() {
    // Does not flush the buffer: call flush first, or the buffered bytes miss the sync.
    if (::fdatasync(fd_) != 0) return fail(errno_text(errno));
    // The descriptor is given up before close reports its result, so the destructor can't close
    // the same number again after an error.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(errno_text(errno));
    return ok();
  }

  // Keeps what was received so far (a later attempt continues from it); failures are ignored
  // because the download already failed for another reason.
  void close_quietly() {
    if (fd_ < 0) return;
    (void)flush();
    ::close(std::exchange(fd_, -1));
  }

  // Drops the buffered bytes and closes (the file is about to be removed).
  void discard() {
    buffer_.clear();
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  Status write_all(std::string_view bytes) { return write_fully(fd_, bytes); }

  int fd_ = -1;
  std::vector<char> buffer_;
};

// Receives the response of one download and streams its body into the part file.
class Transfer final : public ResponseHandler {
 public:
  // Keeps references to the cancel flag, channel and settings, so they must outlive the transfer.
  Transfer(const fs::path& part, const DownloadSpec& spec, const CancelFlag& cancel, const DlChannel& channel,
           const DownloadSettings& settings)
      : part_(part),
        validator_(validator_path(part)),
        cancel_(cancel),
        channel_(channel),
        settings_(settings),
        digest_(has_digest(spec)) {}

  // Bytes of the part file that count so far. It is the resume offset, it chooses between append
  // and truncate, and with a digest it must match what sha has consumed.
  uint64_t held = 0;
  Sha256 sha;
  std::optional<std::string> error;
  bool cancelled = false;
  bool complete = false;     // a 416 told us the part file is already whole
  bool restart_new = false;  // ask again without a range
  PartWriter file;

  bool hashing() const { return digest_; }

  // Count and digest go back together. With held at 0 the next open truncates the part file, so
  // the file follows.
  void start_over() {
    held = 0;
    sha.reset();
  }

  // Returning false ends the response before any body is taken. The reason is left in error,
  // complete or restart_new for download_file to read.
  bool on_head(const ResponseHead& head) override {
    const auto range = head.header("content-range");
    switch (resume_decision(head.status, range ? std::optional<std::string_view>(*range) : std::nullopt, held, digest_)) {
      case ResumeDecision::complete:
        complete = true;
        return false;
      case ResumeDecision::restart_new_request:
        start_over();
        restart_new = true;
        return false;
      // The server sent the whole file instead of the rest, so this same body is used from byte 0.
      case ResumeDecision::restart_with_response:
        start_over();
        break;
      case ResumeDecision::proceed:
      case ResumeDecision::http_error:
        break;
    }
    if (head.status < 200 || head.status > 299) {
      error = "download failed: HTTP " + std::to_string(head.status) + " " + reason_phrase(head.status);
      return false;
    }
    // Picked only for a body that starts at 0. A resumed part keeps the validator its first bytes
    // came with.
    const std::optional<std::string> validator = held == 0 ? pick_validator(head) : std::nullopt;
    // Content-Length covers just this response, so the bytes already held are added: 300 held and
    // 700 to come make 1000. Without a readable length the total stays unknown and only the size
    // limit applies.
    if (auto length = head.header("content-length"); length && parse_u64(trim(*length)))
      total_ = saturating_add(held, *parse_u64(trim(*length)));
    // Refused before the file is opened, so an existing part is not truncated for nothing.
    if (total_ && *total_ > settings_.max_file_bytes) {
      error = "download refused: the file is larger than " + gib_text(settings_.max_file_bytes);
      return false;
    }
    if (auto opened = file.open(part_, held > 0); !opened) {
      error = "open partial file: " + opened.message();
      return false;
    }
    // The part is truncated before its validator changes. A run killed in between leaves an empty
    // part, which resume_plan never continues, so an old validator can't be paired with new bytes.
    if (held == 0) {
      if (validator) {
        if (auto kept = write_validator(validator_, *validator); !kept) {
          error = "keep the download's validator: " + kept.message();
          return false;
        }
      } else {
        // A validator from an earlier body would otherwise vouch for these bytes in a later
        // If-Range request.
        remove_quietly(validator_);
      }
    }
    emit(channel_, DlEvent::Progress{held, total_});
    last_progress_bytes_ = held;
    last_progress_ = last_chunk_ = Clock::now();
    // From here keep_going may test for a stall; before this, last_chunk_ holds no real time.
    streaming_ = true;
    return true;
  }

  bool on_body(std::string_view chunk) override {
    if (digest_) sha.update(chunk);
    if (auto written = file.write(chunk); !written) {
      error = "write failed: " + written.message();
      return false;
    }
    held = saturating_add(held, chunk.size());
    // Checked after each chunk, because the server may announce no length or send more than it
    // announced.
    if (held > settings_.max_file_bytes || (total_ && held > *total_)) {
      // The part can't be continued after this, so the buffer is dropped and both files go; the
      // next attempt starts from zero.
      file.discard();
      remove_quietly(part_);
      remove_quietly(validator_);
      error = "download refused: the server sent more than " +
              (total_ && *total_ <= settings_.max_file_bytes ? "it announced (" + std::to_string(*total_) + " bytes)"
                                                             : gib_text(settings_.max_file_bytes));
      return false;
    }
    const auto now = Clock::now();
    // Whichever comes first, enough bytes or enough time, so fast transfers don't flood the
    // channel and slow ones still report.
    if (held - last_progress_bytes_ >= settings_.progress_bytes || now - last_progress_ >= settings_.progress_interval) {
      emit(channel_, DlEvent::Progress{held, total_});
      last_progress_bytes_ = held;
      last_progress_ = now;
    }
    last_chunk_ = now;
    return keep_going();
  }

  // on_body calls this just after renewing last_chunk_, so a stall shows up in calls made while no
  // data arrives. Cancellation is tested first and is recorded as such, not as an error.
  bool keep_going() override {
    if (cancel_->load()) {
      cancelled = true;
      return false;
    }
    if (streaming_ && Clock::now() - last_chunk_ >= settings_.stall_limit) {
      error = "download stalled: no data for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings_.stall_limit).count()) + "s";
      return false;
    }
    return true;
  }

 private:
  fs::path part_;
  fs::path validator_;
  const CancelFlag& cancel_;
  const DlChannel& channel_;
  const DownloadSettings& settings_;
  bool digest_;
  std::optional<uint64_t> total_;
  bool streaming_ = false;
  uint64_t last_progress_bytes_ = 0;
  Clock::time_point last_progress_;
  Clock::time_point last_chunk_;
};

// Reads an existing part file back into the digest, with "checking" records. True when cancelled.
Result<bool> read_back(const fs::path& part, Transfer& transfer, const CancelFlag& cancel, const DlChannel& channel,
                       const DownloadSettings& settings) {
  // A failed size lookup doesn't stop the reading; the progress records then carry a total of 0.
  std::error_code ec;
  const uint64_t total = fs::file_size(part, ec);
  const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("read partial download: " + errno_text(errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buffer(kReadBuffer);
  auto clock = Clock::now();
  for (;;) {
    if (cancel->load()) {
      ::close(fd);
      return true;
    }
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail("read partial download: " + errno_text(err));
    }
    if (n == 0) break;
    if (transfer.hashing()) transfer.sha.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    // Counted from the bytes really read, with or without a digest, because this count becomes the
    // offset of the range request.
    transfer.held += static_cast<uint64_t>(n);
    if (Clock::now() - clock >= settings.progress_interval) {
      emit(channel, DlEvent::Checking{transfer.held, ec ? 0 : total});
      clock = Clock::now();
    }
  }
  ::close(fd);
  return false;
}

// Checks the digest if one is given, then moves the part into place. The result false means "not
// cancelled", as in download_file.
Result<bool> finalize_download(const fs::path& part, const fs::path& destination, const DownloadSpec& spec,
                               const DlChannel& channel, const Sha256& sha, uint64_t held) {
  const std::string expected = text::lower_ascii(trim(spec.sha256.value_or("")));
  if (!expected.empty()) {
    const std::string actual = sha.hex();
    if (actual != expected) {
      // The bytes are known to be wrong, so continuing from them would fail again; the next
      // attempt starts fresh.
      remove_quietly(part);
      remove_quietly(validator_path(part));
      return fail("checksum mismatch for " + spec.file + ": expected " + expected + ", got " + actual);
    }
  }
  // The part sits in the destination's folder, so this is a rename within one directory: readers
  // see no file or the complete one. The validator goes afterwards, so a failed rename leaves the
  // part resumable.
  if (::rename(part.c_str(), destination.c_str()) != 0) return fail("finalize download: " + errno_text(errno));
  remove_quietly(validator_path(part));
  emit(channel, DlEvent::Progress{held, held});
  return false;
}

// A destination already in place needs none of what a download of it left behind: a run killed
// between putting the file in place and removing its validator leaves the validator, one killed
// earlier may leave a part file (when the file was put in place otherwise) or the validator's
// temporary file. Left alone while a download of that key is running.
void remove_leftovers(DownloadRegistry& registry, const std::string& key, const fs::path& part) {
  // The lock is held through the removals, so no download of this key can register and create its
  // part file meanwhile.
  auto running = registry.lock();
  if (!running || running.value()->count(key) != 0) return;
  remove_leftover(part);
  remove_leftover(validator_path(part));
  remove_leftover(validator_temp_path(validator_path(part)));
}

// Registers the download under `key`, runs it, unregisters it and reports the outcome on the channel.
Result<bool> run_registered(DownloadRegistry& registry, const std::string& key, const std::string& file,
                            const ParsedUrl& url, const fs::path& part, const fs::path& destination,
                            const DownloadSpec& spec, const DlChannel& channel, const DownloadSettings& settings) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    // The lock covers just the check and the insertion. Holding it during the transfer would block
    // cancelling and every other download in this registry.
    QM_TRY(auto running, registry.lock());
    if (running->count(key) != 0) return fail("download already in progress: " + file);
    running->emplace(key, cancel);
  }
  struct Unregister {
    DownloadRegistry& registry;
    const std::string& key;
    const CancelFlag& cancel;
    ~Unregister() {
      auto running = registry.lock();
      if (!running) return;
      // Erases the entry only if it still holds this run's own flag, so another run's entry under
      // the same key is left alone.
      if (auto at = running.value()->find(key); at != running.value()->end() && at->second == cancel)
        running.value()->erase(at);
    }
  };
  // The inner scope unregisters before the outcome is reported, so a listener that retries on the
  // event isn't told the download is still in progress.
  Result<bool> outcome = [&] {
    Unregister unregister{registry, key, cancel};
    return download_file(url, part, destination, spec, cancel, channel, settings);
  }();
  if (!outcome) {
    emit(channel, DlEvent::Error{outcome.message()});
    return outcome;
  }
  if (*outcome) {
    emit(channel, DlEvent::Cancelled{file});
  } else {
    emit(channel, DlEvent::Done{file});
  }
  return outcome;
}

}  // namespace

const DownloadSettings& default_download_settings() {
  static const DownloadSettings settings;
  return settings;
}

// "a.gguf.part" gives "a.gguf.part.validator" in the same folder.
fs::path validator_path(const fs::path& path) {
  fs::path out = path.parent_path() / path.filename();
  out += ".validator";
  return out;
}

// A digest of blanks counts as none, which matches finalize_download, where a trimmed empty digest
// skips the check.
bool has_digest(const DownloadSpec& spec) { return spec.sha256 && !trim(*spec.sha256).empty(); }

// Decides whether a part may be continued: never when empty, always with a digest, and otherwise
// only with a stored validator that lets the server confirm the file is unchanged.
std::optional<ResumePlan> resume_plan(uint64_t part_size, bool digest, const std::optional<std::string>& stored) {
  if (part_size == 0) return std::nullopt;
  // With a digest the result is checked anyway, so a stored validator is not needed.
  if (digest) return ResumePlan{part_size, std::nullopt};
  if (stored) return ResumePlan{part_size, stored};
  return std::nullopt;
}

// Maps the response status and Content-Range to the next step, given how many bytes are held. An
// unparsable number never equals held, so a malformed range falls to a restart.
ResumeDecision resume_decision(long status, std::optional<std::string_view> content_range, uint64_t held, bool digest) {
  // The range value after "bytes ", when there is one.
  std::optional<std::string_view> range;
  if (content_range) {
    const std::string_view value = trim(*content_range);
    if (value.substr(0, 6) == "bytes ") range = value.substr(6);
  }
  if (held > 0 && status == 416 && digest && range) {
    const size_t slash = range->rfind('/');
    if (slash != std::string_view::npos && parse_u64(trim(range->substr(slash + 1))) == held)
      return ResumeDecision::complete;
  }
  const bool success = status >= 200 && status <= 299;
  if (held == 0) return success ? ResumeDecision::proceed : ResumeDecision::http_error;
  if (status == 206) {
    // With 500 held, "bytes 500-999/1000" fits and is appended. Any other start would leave a gap
    // or an overlap in the part, so the file is requested again from the beginning.
    if (range && parse_u64(trim(range->substr(0, range->find('-')))) == held) return ResumeDecision::proceed;
    return ResumeDecision::restart_new_request;
  }
  if (status == 416) return ResumeDecision::restart_new_request;
  // A success other than 206 carries the whole file, for instance because the server ignores
  // ranges or If-Range no longer matched.
  return success ? ResumeDecision::restart_with_response : ResumeDecision::http_error;
}

// Prefers the ETag and falls back to Last-Modified. Weak tags ("W/") are passed over because
// If-Range needs a strong comparison.
std::optional<std::string> pick_validator(const ResponseHead& head) {
  if (auto etag = head.header("etag"); etag && text::visible_ascii(*etag)) {
    const std::string_view value = trim(*etag);
    if (value.substr(0, 2) != "W/" && !value.empty()) return std::string(value);
  }
  if (auto modified = head.header("last-modified"); modified && text::visible_ascii(*modified)) {
    const std::string_view value = trim(*modified);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

Request build_download_request(const DownloadSpec& spec, const ParsedUrl& url, const std::optional<ResumePlan>& plan,
                               const HostPolicy& policy) {
  Request request;
  // The token goes only to a host that is_hub_host accepts, so a custom address on another host
  // never receives it.
  if (spec.token && !spec.token->empty() && is_hub_host(url.host, policy)) request.authorization = "Bearer " + *spec.token;
  if (plan) {
    request.headers.emplace_back("Range", "bytes=" + std::to_string(plan->offset) + "-");
    // If-Range makes the server send the full file instead of the rest when it has changed, which
    // resume_decision turns into a restart with that response.
    if (plan->validator) request.headers.emplace_back("If-Range", *plan->validator);
  }
  return request;
}

Result<bool> check_custom_download(const std::string& model_id, bool custom) {
  // rfind from position 0 is a prefix test: "custom-x" passes, "my-custom-x" does not. On success
  // the flag is returned unchanged.
  if (custom && model_id.rfind("custom-", 0) != 0)
    return fail("only a model you added can download from another host: " + model_id);
  return custom;
}

// Returns true when cancelled and false when the file is in place. Must run under a registration,
// since two runs on one part file would mix their bytes.
Result<bool> download_file(const ParsedUrl& url, const fs::path& part, const fs::path& destination,
                           const DownloadSpec& spec, const CancelFlag& cancel, const DlChannel& channel,
                           const DownloadSettings& settings) {
  Transfer transfer(part, spec, cancel, channel, settings);
  // A validator's temporary file is only ever a killed run's leftover: the validator it was to
  // replace is still whole.
  remove_leftover(validator_temp_path(validator_path(part)));
  // Read before the request, because on_head may replace or remove the stored validator.
  const std::optional<std::string> stored = read_validator(validator_path(part));
  std::error_code ec;
  const uint64_t part_size = fs::file_size(part, ec);
  const bool digest = has_digest(spec);
  if (!ec && resume_plan(part_size, digest, stored)) {
    QM_TRY(bool cancelled, read_back(part, transfer, cancel, channel, settings));
    if (cancelled) return true;
  }
  // Planned again from the bytes actually read rather than the file's size. If nothing was read,
  // held is 0 and a plain full request goes out.
  const std::optional<ResumePlan> plan = resume_plan(transfer.held, digest, stored);

  QM_TRY(auto client, HttpClient::create(settings.client, url, spec.custom));
  Performed performed = client->get(url, build_download_request(spec, url, plan, settings.client.policy), transfer);
  // One retry is enough: start_over set held to 0, and for that resume_decision never asks for
  // another restart.
  if (transfer.restart_new && !transfer.error && !transfer.cancelled) {
    transfer.restart_new = false;
    performed = client->get(url, build_download_request(spec, url, std::nullopt, settings.client.policy), transfer);
  }

  // The handler's own reason is looked at before the client's, since a stop it asked for would
  // otherwise hide why.
  if (transfer.error) {
    transfer.file.close_quietly();
    return fail(*transfer.error);
  }
  if (transfer.cancelled) {
    transfer.file.close_quietly();
    return true;
  }
  switch (performed.end) {
    case Performed::End::request_failed:
      transfer.file.close_quietly();
      return fail("download failed: " + performed.description);
    case Performed::End::stream_failed:
      transfer.file.close_quietly();
      return fail("download stream: " + performed.description);
    case Performed::End::stopped:
    case Performed::End::finished:
      break;
  }
  // When complete is set no body was taken and the part is already whole, so there is no file to
  // flush or sync.
  if (!transfer.complete) {
    if (!transfer.file.is_open()) return fail("download failed: the server sent no answer");
    // Flushed explicitly because close_quietly ignores write errors, and a short file must not be
    // renamed into place. The sync then comes before the rename, so the final name doesn't point
    // to unsaved data.
    if (auto written = transfer.file.flush(); !written) {
      transfer.file.close_quietly();
      return fail("write failed: " + written.message());
    }
    QM_TRY_VOID(transfer.file.sync_and_close());
  }
  return finalize_download(part, destination, spec, channel, transfer.sha, transfer.held);
}

Status download_registered(DownloadRegistry& registry, const std::string& file, const DownloadSpec& spec,
                           const fs::path& destination, const DlChannel& channel, const DownloadSettings& settings) {
  QM_TRY(ParsedUrl url, check_download_url(spec.url, spec.custom, settings.client.policy));
  const fs::path name = destination.filename();
  // Without a real file name the part would become ".part" or "..part", so such a destination is
  // refused unless it already exists, and then no leftovers are touched.
  const bool named = !name.empty() && name != "." && name != "..";
  const fs::path part = destination.parent_path() / (name.string() + ".part");
  if (fs::exists(destination)) {
    // The registry key here is the full destination path, while local_ai_download_model registers
    // under the bare file name.
    if (named) remove_leftovers(registry, destination.string(), part);
    emit(channel, DlEvent::Done{file});
    return ok();
  }
  if (!named) return fail("no file name");
  QM_TRY_VOID(run_registered(registry, destination.string(), file, url, part, destination, spec, channel, settings));
  return ok();
}

Status download_model_file(DownloadRegistry& registry, const fs::path& folder, const DownloadSpec& spec,
                           const DlChannel& channel, const DownloadSettings& settings) {
  QM_TRY(std::string name, check_model_file_name(spec.file));
  return download_registered(registry, name, spec, folder / name, channel, settings);
}

Result<bool> local_ai_download_model(DownloadRegistry& registry, const DownloadSpec& request, const DlChannel& on_event,
                                     const DownloadSettings& settings) {
  QM_TRY(std::string name, check_model_file_name(request.file));
  QM_TRY(ParsedUrl url, check_download_url(request.url, request.custom, settings.client.policy));
  QM_TRY(fs::path root, models_dir());
  const fs::path destination = root / name;
  // A file already in place is reported as done without any request; its digest is not checked
  // again.
  if (fs::exists(destination)) {
    remove_leftovers(registry, name, root / (name + ".part"));
    emit(on_event, DlEvent::Done{name});
    return false;
  }
  return run_registered(registry, name, name, url, root / (name + ".part"), destination, request, on_event, settings);
}

// Only sets the flag; the running download stops at its next check and keeps its part file. The
// name must equal the registry key, and an unknown one is not an error.
Status local_ai_cancel_download(DownloadRegistry& registry, const std::string& file) {
  auto running = registry.lock();
  if (!running) return ok();
  if (auto at = running.value()->find(file); at != running.value()->end()) at->second->store(true);
  return ok();
}

}  // namespace qm::local_ai::download
