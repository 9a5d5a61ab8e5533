#include "local_ai/hardware/gguf_header.h"

#include <errno.h>
#include <fcntl.h>
#include <gguf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qm::local_ai::hardware {

namespace {

// Reads go through one small window, reused: no buffer ever grows with the header.
constexpr size_t kWindow = 64u << 10;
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

// pread() of up to `len` bytes, retried until that many arrived or the file ended; -1 on an error.
ssize_t read_at(int fd, char* out, size_t len, uint64_t offset) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// A cursor over the file's first bytes. It reads only the small fields it must look at (counts,
// lengths, types), steps over everything else, and never passes the file's end or the header limit.
class HeaderWalk {
 public:
  HeaderWalk(int fd, uint64_t file_bytes, const GgufHeaderLimits& limits)
      : fd_(fd), file_bytes_(file_bytes), limit_(std::min(file_bytes, limits.max_header_bytes)), limits_(limits),
        window_(kWindow) {}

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
    // padding belongs to the header.
    if (n_tensors > 0) {
      const uint64_t rest = pos_ % alignment_;
      if (rest != 0) QM_TRY_VOID(skip(alignment_ - rest));
    }
    // Steps are only checked against the length the file had when opened; make sure it still has them.
    if (pos_ > 0) QM_TRY_VOID(at(pos_ - 1, 1));
    return ok();
  }

  uint64_t length() const { return pos_; }

 private:
  Status key_value() {
    QM_TRY(const uint64_t key_length, u64());
    bool alignment_key = false;
    if (key_length == std::string_view(GGUF_KEY_GENERAL_ALIGNMENT).size()) {
      QM_TRY(const std::string_view key, bytes(key_length));
      alignment_key = key == GGUF_KEY_GENERAL_ALIGNMENT;
    } else {
      QM_TRY_VOID(skip(key_length));
    }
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
    QM_TRY(const uint64_t name_length, u64());
    if (name_length > kMaxTensorName) return fail("GGUF tensor name too long");
    QM_TRY_VOID(skip(name_length));
    QM_TRY(const uint32_t n_dims, u32());
    if (n_dims > kMaxDims) return fail(fmt::format("GGUF tensor with {} dimensions", n_dims));
    // The dimensions, the element type and the data offset.
    return skip(uint64_t{n_dims} * 8 + 4 + 8);
  }

  uint64_t remaining() const { return limit_ - pos_; }

  // Why more bytes cannot be had: the file ends first, or the header would pass its limit.
  Error too_long() const {
    if (limit_ == file_bytes_) return fail("GGUF header cut short");
    return fail(fmt::format("GGUF header larger than {} bytes", limits_.max_header_bytes));
  }

  Status skip(uint64_t n) {
    if (n > remaining()) return too_long();
    pos_ += n;
    return ok();
  }

  Status skip_string() {
    QM_TRY(const uint64_t n, u64());
    return skip(n);
  }

  // The next `n` bytes (at most the window); valid until the next read.
  Result<std::string_view> bytes(uint64_t n) {
    if (n > remaining()) return too_long();
    QM_TRY(const std::string_view out, at(pos_, n));
    pos_ += n;
    return out;
  }

  Result<std::string_view> at(uint64_t offset, uint64_t n) {
    if (offset < window_start_ || offset + n > window_start_ + window_length_) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kWindow, file_bytes_ - offset));
      const ssize_t got = read_at(fd_, window_.data(), want, offset);
      if (got < 0) return fail(std::string("GGUF header unreadable: ") + std::strerror(errno));
      window_start_ = offset;
      window_length_ = static_cast<uint64_t>(got);
      if (window_length_ < n) return fail("GGUF header cut short");  // the file became shorter
    }
    return std::string_view(window_.data() + (offset - window_start_), n);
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

  int fd_;
  uint64_t file_bytes_;
  uint64_t limit_;
  const GgufHeaderLimits& limits_;
  std::vector<char> window_;
  uint64_t window_start_ = 0;
  uint64_t window_length_ = 0;
  uint64_t pos_ = 0;
  uint64_t alignment_ = GGUF_DEFAULT_ALIGNMENT;
  uint64_t array_strings_ = 0;
};

// llama.cpp's reads of the header, through a window of the file and never past the walked length
// (so a file rewritten after the walk cannot lead it further).
struct BoundedReader {
  int fd;
  uint64_t end;
  std::vector<char> window = std::vector<char>(kWindow);
  uint64_t window_start = 0;
  uint64_t window_length = 0;

  static size_t read(void* self, void* output, uint64_t offset, size_t len) {
    auto& r = *static_cast<BoundedReader*>(self);
    if (offset >= r.end) return 0;
    len = static_cast<size_t>(std::min<uint64_t>(len, r.end - offset));
    char* out = static_cast<char*>(output);
    size_t done = 0;
    while (done < len) {
      const uint64_t at = offset + done;
      if (at >= r.window_start && at < r.window_start + r.window_length) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, r.window_start + r.window_length - at));
        std::memcpy(out + done, r.window.data() + (at - r.window_start), n);
        done += n;
        continue;
      }
      if (len - done >= r.window.size()) {  // a long read goes straight to the caller
        const ssize_t n = read_at(r.fd, out + done, len - done, at);
        if (n > 0) done += static_cast<size_t>(n);
        break;
      }
      const ssize_t n = read_at(r.fd, r.window.data(), static_cast<size_t>(std::min<uint64_t>(r.window.size(), r.end - at)), at);
      if (n <= 0) break;
      r.window_start = at;
      r.window_length = static_cast<uint64_t>(n);
    }
    return done;
  }
};

struct OpenedFile {
  explicit OpenedFile(int descriptor) : fd(descriptor) {}
  FileDescriptor fd;
  uint64_t size = 0;
};

Result<std::unique_ptr<OpenedFile>> open_regular(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO put in place of a model cannot hang the open.
  auto file = std::make_unique<OpenedFile>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file->fd.get() < 0) return fail(std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(file->fd.get(), &st) != 0) return fail(std::string("cannot examine: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  file->size = static_cast<uint64_t>(st.st_size);
  return file;
}

}  // namespace

void GgufFree::operator()(gguf_context* ctx) const { gguf_free(ctx); }

Result<uint64_t> check_gguf_header(const std::filesystem::path& path, const GgufHeaderLimits& limits) {
  QM_TRY(const auto file, open_regular(path));
  HeaderWalk walk(file->fd.get(), file->size, limits);
  QM_TRY_VOID(walk.walk());
  return walk.length();
}

GgufContext open_gguf_metadata(const std::filesystem::path& path, const GgufHeaderLimits& limits) {
  auto file = open_regular(path);
  if (!file) return nullptr;
  HeaderWalk walk((*file)->fd.get(), (*file)->size, limits);
  if (!walk.walk()) return nullptr;
  BoundedReader reader{(*file)->fd.get(), walk.length()};
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = nullptr;
  return GgufContext(gguf_init_from_callback(&BoundedReader::read, &reader, 0, reader.end, params));
}

}  // namespace qm::local_ai::hardware
