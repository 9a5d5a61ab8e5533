/*
 * Parses a GGUF header from front to back through one cursor. The metadata has to be read first,
 * then the tensor descriptions with the same reader, because they begin where the metadata ended;
 * the alignment passed to that second step comes from the metadata. Every read passes through one
 * check of the remaining room before the position moves, and larger values are built from these
 * small reads.
 */
#include "local_ai/gguf/gguf_reader.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "records/value.h"

namespace qm::local_ai::gguf {

namespace {

// Reads go through one small window, reused, so walking a header of many MiB allocates nothing
// that grows with it.
constexpr size_t kWindow = 64u << 10;
// Holds even when the caller sets no limits of its own.
constexpr uint64_t kMaxString = 1ull << 30;
// Arrays inside arrays: a metadata value may nest four deep.
constexpr int kMaxArrayDepth = 3;
// The smallest tensor description (an empty name, no dimensions) and metadata entry (an empty key,
// a one-byte value): no file holds more of them than its length allows.
constexpr uint64_t kMinTensorInfo = 24;
// 13 is 8 bytes of key length, 4 of type and 1 of value; the 24 above is 8 of name length, 4 of
// dimension count, 4 of type and 8 of offset.
constexpr uint64_t kMinMetadataEntry = 13;

// Copies because the view may start at an address not aligned for T; it must hold at least
// sizeof(T) bytes.
template <typename T>
T little_endian(std::string_view b) {
  T v;
  std::memcpy(&v, b.data(), sizeof(T));  // the machine is little-endian, like the file
  return v;
}

}  // namespace

// The typed getters convert nothing: a number stored as UINT64 gives no value here, even if it
// would fit.
std::optional<uint32_t> GgufValue::u32() const {
  if (type != kGgufUint32) return std::nullopt;
  return static_cast<uint32_t>(bits);
}

std::optional<int32_t> GgufValue::i32() const {
  if (type != kGgufInt32) return std::nullopt;
  // The bits are zero-extended, so -1 is stored as 0xFFFFFFFF; narrowing to 32 bits first brings
  // the sign back.
  return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

std::optional<float> GgufValue::f32() const {
  if (type != kGgufFloat32) return std::nullopt;
  const auto b = static_cast<uint32_t>(bits);
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

const GgufValue* GgufMetadata::find(const std::string& key) const {
  const auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

Result<uint64_t> GgufMetadata::alignment() const {
  const GgufValue* v = find("general.alignment");
  const auto stored = v ? v->u32() : std::nullopt;
  if (!stored) return kGgufDefaultAlignment;
  // Zero would become a division by zero when the start of the data area is rounded up.
  if (*stored == 0) return fail("GGUF: alignment 0");
  return uint64_t{*stored};
}

uint64_t gguf_scalar_size(uint32_t type) {
  switch (type) {
    case kGgufUint8:
    case kGgufInt8:
    case kGgufBool: return 1;
    case kGgufUint16:
    case kGgufInt16: return 2;
    case kGgufUint32:
    case kGgufInt32:
    case kGgufFloat32: return 4;
    case kGgufUint64:
    case kGgufInt64:
    case kGgufFloat64: return 8;
    default: return 0;
  }
}

// pread may deliver fewer bytes than asked, so this loops until all are there, and retries when a
// signal interrupts it. It leaves the descriptor's own file position alone.
Status read_exact_at(int fd, char* out, size_t len, uint64_t offset) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) return fail("GGUF: the file is shorter than its header says");
    got += static_cast<size_t>(n);
  }
  return ok();
}

GgufReader::GgufReader(int fd, uint64_t file_length, const GgufLimits& limits)
    : fd_(fd), file_length_(file_length), limits_(limits), window_(kWindow) {}

// Whether `n` more bytes are there: before the file's end, and within the header limit.
// When both are passed, the nearer one is named.
Status GgufReader::need(uint64_t n) const {
  // Cannot wrap, since the position advances only after this check has passed. Comparing `n` with
  // the room left also avoids an overflowing pos_ + n.
  const uint64_t file_room = file_length_ - pos_;
  const uint64_t header_room = limits_.max_header_bytes - std::min(pos_, limits_.max_header_bytes);
  if (n <= file_room && n <= header_room) return ok();
  if (header_room < file_room) return fail(fmt::format("GGUF header larger than {} bytes", limits_.max_header_bytes));
  return fail("GGUF: the file is shorter than its header says");
}

Status GgufReader::read_at(char* out, size_t len) const {
  const Status read = read_exact_at(fd_, out, len, pos_);
  // System errors get the "GGUF: " prefix; messages that already carry it are not prefixed twice.
  if (!read) return fail(read.message().rfind("GGUF", 0) == 0 ? read.message() : "GGUF: " + read.message());
  return ok();
}

// Serves the bytes from the window when it covers them all, reads more than a window's worth into
// a separate buffer, and otherwise refills the window from the current position. With a window
// over bytes 0 to 65535, reading 8 bytes at 65530 refills it from 65530.
Result<std::string_view> GgufReader::read_gguf_bytes(uint64_t n) {
  QM_TRY_VOID(need(n));
  const auto len = static_cast<size_t>(n);
  std::string_view out;
  if (pos_ >= window_start_ && pos_ + n <= window_start_ + window_length_) {
    out = std::string_view(window_.data() + (pos_ - window_start_), len);
  } else if (n > kWindow) {
    large_.resize(len);
    QM_TRY_VOID(read_at(large_.data(), len));
    out = large_;
  } else {
    const auto want = static_cast<size_t>(std::min<uint64_t>(kWindow, file_length_ - pos_));
    // Emptied before the read, so a failed refill cannot leave half-overwritten bytes that a later
    // call would take for the old contents.
    window_length_ = 0;
    QM_TRY_VOID(read_at(window_.data(), want));
    window_start_ = pos_;
    window_length_ = want;
    out = std::string_view(window_.data(), len);
  }
  pos_ += n;
  return out;
}

Result<uint32_t> GgufReader::read_gguf_u32() {
  QM_TRY(const std::string_view b, read_gguf_bytes(4));
  return little_endian<uint32_t>(b);
}

Result<uint64_t> GgufReader::read_gguf_u64() {
  QM_TRY(const std::string_view b, read_gguf_bytes(8));
  return little_endian<uint64_t>(b);
}

// Reads `n` bytes onto `raw` (or past them when it is null), in window-sized steps.
Status GgufReader::read_exact(uint64_t n, std::string* raw) {
  QM_TRY_VOID(need(n));
  // Skipping needs no file access: the check above has shown that the bytes lie within the file.
  if (raw == nullptr) {
    pos_ += n;
    return ok();
  }
  while (n > 0) {
    const uint64_t step = std::min<uint64_t>(n, kWindow);
    QM_TRY(const std::string_view b, read_gguf_bytes(step));
    raw->append(b);
    n -= step;
  }
  return ok();
}

Status GgufReader::read_gguf_string(std::string* out, std::string* raw) {
  QM_TRY(const std::string_view length_bytes, read_gguf_bytes(8));
  // Copied, and the length decoded, before the text is read, because the next read may overwrite
  // the bytes this view points to.
  if (raw) raw->append(length_bytes);
  const auto length = little_endian<uint64_t>(length_bytes);
  if (length > kMaxString) return fail("GGUF: string too long");
  QM_TRY(const std::string_view text, read_gguf_bytes(length));
  // Valid text passes through the lossy conversion unchanged, so any difference means invalid
  // bytes.
  if (limits_.require_utf8 && rec::utf8_lossy(text) != text) return fail("GGUF: string is not UTF-8");
  if (raw) raw->append(text);
  if (out) out->assign(text);
  return ok();
}

Result<GgufValue> GgufReader::read_gguf_value(uint32_t type, std::string* raw, int depth) {
  GgufValue value;
  value.type = type;
  // With unknown types refused here, the scalar branch below always gets a size from 1 to 8.
  if (type > kGgufFloat64) return fail(fmt::format("GGUF: unknown value type {}", type));
  if (type == kGgufString) {
    QM_TRY_VOID(read_gguf_string(&value.text, raw));
  } else if (type == kGgufArray) {
    QM_TRY_VOID(read_array(value, raw, depth));
  } else {
    QM_TRY(const std::string_view b, read_gguf_bytes(gguf_scalar_size(type)));
    if (raw) raw->append(b);
    // `bits` starts at zero, so a shorter scalar leaves its upper bytes zero.
    std::memcpy(&value.bits, b.data(), b.size());
  }
  return value;
}

Status GgufReader::read_array(GgufValue& value, std::string* raw, int depth) {
  if (depth > kMaxArrayDepth) return fail("GGUF: arrays nested too deep");
  // 4 bytes of element type, then 8 of count.
  QM_TRY(const std::string_view head, read_gguf_bytes(12));
  if (raw) raw->append(head);
  value.element_type = little_endian<uint32_t>(head);
  value.count = little_endian<uint64_t>(head.substr(4));
  value.elements_at = pos_;
  // An empty array ends here, before its element type is looked at.
  if (value.count == 0) return ok();
  // A product too large for 64 bits becomes UINT64_MAX, which the room check refuses; 2^61 + 1
  // elements of 8 bytes would otherwise wrap to just 8.
  if (const uint64_t size = gguf_scalar_size(value.element_type)) {
    // Elements of one size are stepped over together, with the same refusal one at a time would
    // give (the file or the header limit ends first).
    return read_exact(value.count > UINT64_MAX / size ? UINT64_MAX : value.count * size, raw);
  }
  if (value.element_type == kGgufString) {
    // The running total never exceeds the limit, so this subtraction cannot wrap, whereas adding a
    // huge count to the total could.
    if (value.count > limits_.max_array_strings - array_strings_)
      return fail(fmt::format("GGUF header claims {} strings in arrays", array_strings_ + value.count));
    array_strings_ += value.count;
  }
  for (uint64_t i = 0; i < value.count; ++i) {
    if (value.element_type == kGgufString) {
      QM_TRY_VOID(read_gguf_string(nullptr, raw));
    } else {
      // Nested arrays and unknown element types come this way; the unknown ones are refused at the
      // first element.
      QM_TRY_VOID(read_gguf_value(value.element_type, raw, depth + 1));
    }
  }
  return ok();
}

Result<GgufMetadata> read_gguf_metadata(GgufReader& reader, bool keep_raw, uint32_t oldest_version) {
  GgufMetadata meta;
  QM_TRY(const std::string_view magic, reader.read_gguf_bytes(4));
  if (magic != "GGUF") return fail("not a GGUF file");
  QM_TRY(meta.version, reader.read_gguf_u32());
  if (meta.version < oldest_version || meta.version > 3)
    return fail(fmt::format("GGUF version {} isn't handled", meta.version));
  QM_TRY(meta.tensor_count, reader.read_gguf_u64());
  QM_TRY(const uint64_t entry_count, reader.read_gguf_u64());
  const uint64_t length = reader.file_length();
  // Dividing the length avoids overflow from multiplying a false count: a file of 2400 bytes can
  // claim at most 100 tensors.
  if (meta.tensor_count > length / kMinTensorInfo || entry_count > length / kMinMetadataEntry)
    return fail("GGUF: more entries than the file can hold");
  const GgufLimits& limits = reader.limits();
  if (meta.tensor_count > limits.max_tensors) return fail(fmt::format("GGUF header claims {} tensors", meta.tensor_count));
  if (entry_count > limits.max_key_values)
    return fail(fmt::format("GGUF header claims {} key/value pairs", entry_count));

  // Nothing is reserved for the counts: the lists grow only with entries the file really holds.
  for (uint64_t i = 0; i < entry_count; ++i) {
    MetadataEntry entry;
    std::string* raw = keep_raw ? &entry.raw : nullptr;
    QM_TRY_VOID(reader.read_gguf_string(&entry.key, raw));
    QM_TRY(const std::string_view type_bytes, reader.read_gguf_bytes(4));
    if (raw) raw->append(type_bytes);
    QM_TRY(GgufValue value, reader.read_gguf_value(little_endian<uint32_t>(type_bytes), raw, 0));
    // Must come before the move below, which empties the key. A repeated key keeps both entries in
    // `entries` but only the last value here.
    meta.values.insert_or_assign(entry.key, std::move(value));
    meta.entries.push_back(std::move(entry));
  }
  return meta;
}

// The reader must stand just past the metadata, and `alignment` must not be zero.
Result<GgufTensors> read_gguf_tensors(GgufReader& reader, uint64_t count, uint64_t alignment) {
  GgufTensors out;
  for (uint64_t i = 0; i < count; ++i) {
    GgufTensorInfo t;
    QM_TRY_VOID(reader.read_gguf_string(&t.name));
    QM_TRY(const uint32_t n_dims, reader.read_gguf_u32());
    // No bound on the dimension count but the file: each one must be there before it is kept.
    for (uint32_t d = 0; d < n_dims; ++d) {
      QM_TRY(const uint64_t dim, reader.read_gguf_u64());
      t.dims.push_back(dim);
    }
    QM_TRY(t.type, reader.read_gguf_u32());
    QM_TRY(t.offset, reader.read_gguf_u64());
    out.infos.push_back(std::move(t));
  }
  const uint64_t length = reader.file_length();
  const uint64_t pos = reader.position();
  // Rounded up without passing 64 bits: the position is within the file.
  out.data_start = pos % alignment == 0 ? pos : pos + (alignment - pos % alignment);
  // Position 1000 with alignment 32 gives 1024. A start equal to the file's length is accepted and
  // leaves an empty data area; one below the position means the sum wrapped.
  if (out.data_start > length || out.data_start < pos) return fail("GGUF: no tensor data");
  out.data_length = length - out.data_start;

  std::vector<size_t>& order = out.by_offset;
  order.resize(out.infos.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return out.infos[a].offset < out.infos[b].offset; });
  // Checking the largest offset covers them all, so the size subtraction below cannot wrap.
  if (!order.empty() && out.infos[order.back()].offset > out.data_length)
    return fail("GGUF: a tensor starts past the end of the file");
  for (size_t k = 0; k < order.size(); ++k) {
    GgufTensorInfo& t = out.infos[order[k]];
    // Offsets 0, 64 and 64 in 100 bytes of data give sizes 64, 0 and 36: of tensors sharing an
    // offset, only the last in file order gets the bytes.
    const uint64_t end = k + 1 < order.size() ? out.infos[order[k + 1]].offset : out.data_length;
    t.size = end - t.offset;
  }
  return out;
}

}  // namespace qm::local_ai::gguf
