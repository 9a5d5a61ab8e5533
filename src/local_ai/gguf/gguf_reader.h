// The program's one GGUF reader: the header, the metadata and the tensor descriptions of a GGUF
// file, read through a small buffer with every count and length checked against the file's length
// before anything is allocated or read for it, so a lying header costs neither memory nor time.
//
// Two users read with it: the decision model's split (which copies metadata entries byte for byte
// and decides on the metadata before it reads a tensor description), and the model facts (which
// add llama.cpp's own acceptance rules and size limits on top, see hardware/gguf_header.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm::local_ai::gguf {

// Value types as the file numbers them.
enum GgufType : uint32_t {
  kGgufUint8 = 0,
  kGgufInt8 = 1,
  kGgufUint16 = 2,
  kGgufInt16 = 3,
  kGgufUint32 = 4,
  kGgufInt32 = 5,
  kGgufFloat32 = 6,
  kGgufBool = 7,
  kGgufString = 8,
  kGgufArray = 9,
  kGgufUint64 = 10,
  kGgufInt64 = 11,
  kGgufFloat64 = 12,
};

inline constexpr uint64_t kGgufDefaultAlignment = 32;

// What the reader keeps of one metadata value: its type, a string's text, a scalar's bytes, and for
// an array where its elements start in the file (their contents are read, checked and dropped).
struct GgufValue {
  uint32_t type = kGgufUint8;
  std::string text;  // type STRING
  uint64_t bits = 0;  // a scalar's little-endian bytes, zero-extended
  uint32_t element_type = 0;  // type ARRAY
  uint64_t count = 0;
  uint64_t elements_at = 0;  // file offset of the first element

  const std::string* string() const { return type == kGgufString ? &text : nullptr; }
  std::optional<uint32_t> u32() const;
  std::optional<int32_t> i32() const;
  std::optional<float> f32() const;
};

// One metadata entry: its key and, when asked for, its bytes exactly as they stood in the file (key
// length, key, value type, value).
struct MetadataEntry {
  std::string key;
  std::string raw;
};

struct GgufMetadata {
  uint32_t version = 0;
  uint64_t tensor_count = 0;
  std::vector<MetadataEntry> entries;       // file order
  std::map<std::string, GgufValue> values;  // a later entry with the same key replaces an earlier one

  const GgufValue* find(const std::string& key) const;
  // "general.alignment" when it is a UINT32, else 32; a stored 0 is refused.
  Result<uint64_t> alignment() const;
};

struct GgufTensorInfo {
  std::string name;
  std::vector<uint64_t> dims;  // fastest-varying first
  uint32_t type = 0;
  uint64_t offset = 0;  // from the start of the data area
  uint64_t size = 0;    // up to the next tensor's offset (padding included), or to the file's end
};

struct GgufTensors {
  std::vector<GgufTensorInfo> infos;  // file order
  std::vector<size_t> by_offset;      // indices into `infos`, by offset (file order among equal ones)
  uint64_t data_start = 0;
  uint64_t data_length = 0;
};

// Bounds a reader holds the header to beyond the file's length; the split uses none.
struct GgufLimits {
  uint64_t max_header_bytes = UINT64_MAX;
  uint64_t max_key_values = UINT64_MAX;
  uint64_t max_tensors = UINT64_MAX;
  uint64_t max_array_strings = UINT64_MAX;  // strings inside arrays, all arrays together
  // Strings must be UTF-8 ("GGUF: string is not UTF-8"); llama.cpp's loader does not ask it.
  bool require_utf8 = true;
};

// Exactly `len` bytes at `offset` of `fd`: "GGUF: the file is shorter than its header says" when
// the file ends first, the system's description on an error.
Status read_exact_at(int fd, char* out, size_t len, uint64_t offset);

// A buffered cursor over an open file that counts its position and knows the file's length.
class GgufReader {
 public:
  GgufReader(int fd, uint64_t file_length, const GgufLimits& limits = {});

  uint64_t position() const { return pos_; }
  uint64_t file_length() const { return file_length_; }
  const GgufLimits& limits() const { return limits_; }

  // The next `n` bytes, valid until the next read.
  Result<std::string_view> read_gguf_bytes(uint64_t n);
  Result<uint32_t> read_gguf_u32();
  Result<uint64_t> read_gguf_u64();
  // A length-prefixed UTF-8 string; kept in `out` and appended to `raw` when they are given.
  Status read_gguf_string(std::string* out, std::string* raw = nullptr);
  // One value of `type`, every byte read also appended to `raw` when given; `depth` counts the
  // arrays around it (metadata values are at 0).
  Result<GgufValue> read_gguf_value(uint32_t type, std::string* raw, int depth);

 private:
  Status need(uint64_t n) const;
  // Reads `len` bytes at the position into `out`; the message is a "GGUF" one.
  Status read_at(char* out, size_t len) const;
  Status read_exact(uint64_t n, std::string* raw);
  Status read_array(GgufValue& value, std::string* raw, int depth);

  int fd_;
  uint64_t file_length_;
  GgufLimits limits_;
  uint64_t pos_ = 0;
  uint64_t array_strings_ = 0;
  std::vector<char> window_;
  uint64_t window_start_ = 0;
  uint64_t window_length_ = 0;
  std::string large_;  // reads longer than the window
};

// Magic, version (at least `oldest_version`, at most 3), the two counts (checked against the file's
// length and the limits) and every metadata entry. Raw bytes are kept when `keep_raw` is set.
Result<GgufMetadata> read_gguf_metadata(GgufReader& reader, bool keep_raw, uint32_t oldest_version = 3);

// The tensor descriptions after the metadata, the aligned start of the data area and each
// tensor's size (tensors ordered by offset, ties in file order).
Result<GgufTensors> read_gguf_tensors(GgufReader& reader, uint64_t count, uint64_t alignment);

// Bytes of one value of a scalar type; 0 for strings, arrays and unknown types.
uint64_t gguf_scalar_size(uint32_t type);

inline uint64_t round_up(uint64_t n, uint64_t alignment) { return (n + alignment - 1) / alignment * alignment; }

}  // namespace qm::local_ai::gguf
