#include "local_ai/hardware/gguf_header.h"

#include <errno.h>
#include <fcntl.h>
#include <gguf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace qm::local_ai::hardware {

namespace {

constexpr uint64_t kReadChunk = 256u << 10;
constexpr uint32_t kMaxDims = GGML_MAX_DIMS;
// llama.cpp keeps tensor names in a fixed buffer and refuses longer ones.
constexpr uint64_t kMaxTensorName = GGML_MAX_NAME - 1;

// Bytes of one value of a fixed-size GGUF type; 0 for strings, arrays and unknown types.
uint64_t fixed_size(uint32_t type) {
  switch (type) {
    case GGUF_TYPE_UINT8:
    case GGUF_TYPE_INT8:
    case GGUF_TYPE_BOOL: return 1;
    case GGUF_TYPE_UINT16:
    case GGUF_TYPE_INT16: return 2;
    case GGUF_TYPE_UINT32:
    case GGUF_TYPE_INT32:
    case GGUF_TYPE_FLOAT32: return 4;
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
    case GGUF_TYPE_FLOAT64: return 8;
    default: return 0;
  }
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A cursor over the file's first bytes that reads on demand, never past the file's length or the
// header limit, and never sizes anything by a count the file states.
class HeaderWalk {
 public:
  HeaderWalk(int fd, uint64_t file_bytes, const GgufHeaderLimits& limits)
      : fd_(fd), file_bytes_(file_bytes), limit_(std::min(file_bytes, limits.max_header_bytes)), limits_(limits) {}

  Status walk() {
    QM_TRY(const std::string_view magic, bytes(4));
    if (magic != GGUF_MAGIC) return fail("not a GGUF file");
    QM_TRY(const uint32_t version, u32());
    if (version < 2 || version > GGUF_VERSION) return fail(fmt::format("unsupported GGUF version {}", version));
    QM_TRY(const uint64_t n_tensors, u64());
    QM_TRY(const uint64_t n_kv, u64());
    if (n_tensors > limits_.max_tensors) return fail(fmt::format("GGUF header claims {} tensors", n_tensors));
    if (n_kv > limits_.max_key_values) return fail(fmt::format("GGUF header claims {} key/value pairs", n_kv));
    for (uint64_t i = 0; i < n_kv; ++i) QM_TRY_VOID(key_value());
    for (uint64_t i = 0; i < n_tensors; ++i) QM_TRY_VOID(tensor_info());
    // The tensor data starts at the next multiple of the alignment; llama.cpp seeks there, so the
    // padding belongs to what it must be given.
    if (n_tensors > 0) {
      const uint64_t rest = pos_ % alignment_;
      if (rest != 0) QM_TRY_VOID(skip(alignment_ - rest));
    }
    return ok();
  }

  // The bytes walked so far.
  std::string take() && {
    buf_.resize(pos_);
    return std::move(buf_);
  }

 private:
  Status key_value() {
    // Views into the buffer die with its next growth: look at the key now.
    QM_TRY(const std::string_view key, string());
    const bool alignment_key = key == GGUF_KEY_GENERAL_ALIGNMENT;
    QM_TRY(const uint32_t type, u32());
    if (type == GGUF_TYPE_ARRAY) {
      QM_TRY(const uint32_t element_type, u32());
      QM_TRY(const uint64_t n, u64());
      if (element_type == GGUF_TYPE_STRING) {
        if (n > limits_.max_array_strings - array_strings_)
          return fail(fmt::format("GGUF header claims {} strings in arrays", array_strings_ + n));
        array_strings_ += n;
        for (uint64_t i = 0; i < n; ++i) QM_TRY_VOID(skip_string());
        return ok();
      }
      const uint64_t size = fixed_size(element_type);
      if (size == 0) return fail(fmt::format("GGUF array of unknown type {}", element_type));
      if (n > remaining() / size) return too_long();
      return skip(n * size);
    }
    if (type == GGUF_TYPE_STRING) return skip_string();
    const uint64_t size = fixed_size(type);
    if (size == 0) return fail(fmt::format("GGUF value of unknown type {}", type));
    if (alignment_key && type == GGUF_TYPE_UINT32) {
      QM_TRY(const uint32_t alignment, u32());
      if (alignment == 0 || (alignment & (alignment - 1)) != 0)
        return fail(fmt::format("GGUF alignment {} is not a power of two", alignment));
      alignment_ = alignment;
      return ok();
    }
    return skip(size);
  }

  Status tensor_info() {
    QM_TRY(const std::string_view name, string());
    if (name.size() > kMaxTensorName) return fail("GGUF tensor name too long");
    QM_TRY(const uint32_t n_dims, u32());
    if (n_dims > kMaxDims) return fail(fmt::format("GGUF tensor with {} dimensions", n_dims));
    // The dimensions, the element type and the data offset.
    return skip(uint64_t{n_dims} * 8 + 4 + 8);
  }

  uint64_t remaining() const { return limit_ - pos_; }

  // Why `n` more bytes cannot be had: the file ends first, or the header would pass its limit.
  Error too_long() const {
    if (limit_ == file_bytes_) return fail("GGUF header cut short");
    return fail(fmt::format("GGUF header larger than {} bytes", limits_.max_header_bytes));
  }

  Result<std::string_view> bytes(uint64_t n) {
    if (n > remaining()) return too_long();
    const uint64_t end = pos_ + n;
    if (end > buf_.size()) QM_TRY_VOID(fill(end));
    const std::string_view out(buf_.data() + pos_, n);
    pos_ = end;
    return out;
  }

  Status skip(uint64_t n) {
    QM_TRY(const std::string_view skipped, bytes(n));
    (void)skipped;
    return ok();
  }

  Status skip_string() {
    QM_TRY(const uint64_t n, u64());
    return skip(n);
  }

  Result<uint32_t> u32() {
    QM_TRY(const std::string_view b, bytes(4));
    uint32_t v;
    std::memcpy(&v, b.data(), 4);
    return v;
  }

  Result<uint64_t> u64() {
    QM_TRY(const std::string_view b, bytes(8));
    uint64_t v;
    std::memcpy(&v, b.data(), 8);
    return v;
  }

  Result<std::string_view> string() {
    QM_TRY(const uint64_t n, u64());
    return bytes(n);
  }

  // Reads up to at least `end` (in chunks, never past the limit).
  Status fill(uint64_t end) {
    const uint64_t target = std::min(std::max<uint64_t>(end, buf_.size() + kReadChunk), limit_);
    size_t have = buf_.size();
    buf_.resize(target);
    while (have < target) {
      const ssize_t n = ::pread(fd_, buf_.data() + have, target - have, static_cast<off_t>(have));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        buf_.resize(have);
        return fail(std::string("GGUF header unreadable: ") + std::strerror(errno));
      }
      if (n == 0) break;  // the file became shorter
      have += static_cast<size_t>(n);
    }
    buf_.resize(have);
    if (have < end) return fail("GGUF header cut short");
    return ok();
  }

  int fd_;
  uint64_t file_bytes_;
  uint64_t limit_;
  const GgufHeaderLimits& limits_;
  std::string buf_;
  uint64_t pos_ = 0;
  uint64_t alignment_ = GGUF_DEFAULT_ALIGNMENT;
  uint64_t array_strings_ = 0;
};

}  // namespace

void GgufFree::operator()(gguf_context* ctx) const { gguf_free(ctx); }

Result<std::string> read_gguf_header(const std::filesystem::path& path, const GgufHeaderLimits& limits) {
  // Non-blocking, so that a FIFO put in place of a model cannot hang the open.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(std::string("cannot examine: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  HeaderWalk walk(fd.get(), static_cast<uint64_t>(st.st_size), limits);
  QM_TRY_VOID(walk.walk());
  return std::move(walk).take();
}

GgufContext parse_gguf_header(const std::string& header) {
  if (header.empty()) return nullptr;
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = nullptr;
  return GgufContext(gguf_init_from_buffer(header.data(), header.size(), params));
}

GgufContext open_gguf_metadata(const std::filesystem::path& path) {
  auto header = read_gguf_header(path);
  if (!header) return nullptr;
  return parse_gguf_header(*header);
}

}  // namespace qm::local_ai::hardware
