/*
 * Reads and writes tensor files made of an 8-byte little-endian header length, a JSON header and
 * one block of raw data. open, view and parse differ in who owns the bytes; each wraps them in a
 * Mapping and hands it to from, which checks the header and makes tensors that point into those
 * bytes without copying. The bytes therefore have to live as long as the tensors are used.
 * copy_f32 and to_f32 turn a tensor into floats, and serialize builds the same layout in the other
 * direction for write.
 */
#include "safetensors/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "ggml.h"

namespace qm::safetensors {

namespace {

// A header larger than this is not a weight file (the largest real ones hold a few MB of names).
constexpr uint64_t kMaxHeader = 100'000'000;

struct DtypeInfo {
  std::string_view name;
  Dtype dtype;
  size_t size;
};
// Parsing looks rows up by name, dtype_size and dtype_name by value. Those two dereference the
// result directly, so each Dtype they are given needs a row here.
constexpr DtypeInfo kDtypes[] = {
    {"F64", Dtype::F64, 8}, {"F32", Dtype::F32, 4}, {"F16", Dtype::F16, 2}, {"BF16", Dtype::BF16, 2},
    {"I64", Dtype::I64, 8}, {"I32", Dtype::I32, 4}, {"I16", Dtype::I16, 2}, {"I8", Dtype::I8, 1},
    {"U8", Dtype::U8, 1},   {"BOOL", Dtype::BOOL, 1},
};

const DtypeInfo* info_of(Dtype dtype) {
  for (const auto& d : kDtypes)
    if (d.dtype == dtype) return &d;
  return nullptr;
}

const DtypeInfo* info_named(std::string_view name) {
  for (const auto& d : kDtypes)
    if (d.name == name) return &d;
  return nullptr;
}

// Elements of a shape, or nullopt when a dimension is negative or the product overflows.
std::optional<uint64_t> element_count(const std::vector<int64_t>& shape) {
  uint64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) return std::nullopt;
    // Dividing first finds an overflow before it happens; a zero dimension skips the test to avoid
    // dividing by zero and makes the count 0.
    if (d != 0 && n > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(d)) return std::nullopt;
    n *= static_cast<uint64_t>(d);
  }
  return n;
}

}  // namespace

size_t dtype_size(Dtype dtype) { return info_of(dtype)->size; }
std::string_view dtype_name(Dtype dtype) { return info_of(dtype)->name; }

int64_t Tensor::elements() const { return static_cast<int64_t>(element_count(shape).value_or(0)); }

// Holds the bytes in one of three ways: mapped from a file, borrowed from the caller, or copied
// into owned. data and size describe them in each case, and mapped tells the destructor whether
// there is something to unmap. Copying is disabled, as two objects would unmap the same range.
struct File::Mapping {
  const std::byte* data = nullptr;
  size_t size = 0;
  bool mapped = false;
  std::vector<std::byte> owned;

  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (mapped && size > 0) ::munmap(const_cast<std::byte*>(data), size);
  }
};

Result<File> File::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(path.string() + " is not a regular file");
  }
  auto mapping = std::make_shared<Mapping>();
  mapping->size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file stays unmapped and from rejects it as too short.
  if (mapping->size > 0) {
    void* p = ::mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      // Saved because close may overwrite errno before the message is built.
      const int err = errno;
      ::close(fd);
      return fail("cannot map " + path.string() + ": " + std::strerror(err));
    }
    mapping->data = static_cast<const std::byte*>(p);
    mapping->mapped = true;
  }
  ::close(fd);
  auto file = from(std::move(mapping));
  if (!file) return fail(path.filename().string() + ": " + file.message());
  return file;
}

// Copies nothing: the caller must keep the bytes alive and unchanged while the File or its tensors
// are in use.
Result<File> File::view(std::span<const std::byte> bytes) {
  auto mapping = std::make_shared<Mapping>();
  mapping->data = bytes.data();
  mapping->size = bytes.size();
  return from(std::move(mapping));
}

Result<File> File::parse(std::span<const std::byte> bytes) {
  auto mapping = std::make_shared<Mapping>();
  mapping->owned.assign(bytes.begin(), bytes.end());
  mapping->data = mapping->owned.data();
  mapping->size = mapping->owned.size();
  return from(std::move(mapping));
}

Result<File> File::from(std::shared_ptr<const Mapping> mapping) {
  const std::byte* base = mapping->data;
  const size_t size = mapping->size;
  if (size < 8) return fail("not a safetensors file: shorter than its header length");
  uint64_t header_len = 0;
  // The lowest byte comes first, so the loop starts at byte 7: 40 00 00 00 00 00 00 00 in hex
  // gives 64.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | static_cast<uint8_t>(base[i]);
  if (header_len > kMaxHeader || header_len > size - 8) return fail("not a safetensors file: bad header length");
  const auto* text = reinterpret_cast<const char*>(base + 8);
  // The last argument turns exceptions off; bad JSON comes back as a discarded value instead.
  nlohmann::json header = nlohmann::json::parse(text, text + header_len, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return fail("not a safetensors file: the header is not a JSON object");

  File file;
  file.mapping_ = mapping;
  const std::byte* data = base + 8 + header_len;
  const uint64_t data_size = size - 8 - header_len;
  for (auto& [name, entry] : header.items()) {
    if (name == "__metadata__") {
      if (!entry.is_object()) return fail("bad safetensors metadata");
      for (auto& [k, v] : entry.items())
        if (v.is_string()) file.metadata_[k] = v.get<std::string>();
      continue;
    }
    // A named copy: a lambda may not capture a structured binding under clang 14.
    const std::string& tensor_name = name;
    auto bad = [&](std::string_view what) { return fail("tensor " + tensor_name + ": " + std::string(what)); };
    if (!entry.is_object()) return bad("not an object");
    auto dt = entry.find("dtype");
    auto sh = entry.find("shape");
    auto off = entry.find("data_offsets");
    if (dt == entry.end() || !dt->is_string()) return bad("no dtype");
    const DtypeInfo* info = info_named(dt->get<std::string>());
    if (!info) return bad("unknown dtype " + dt->get<std::string>());
    if (sh == entry.end() || !sh->is_array()) return bad("no shape");
    Tensor t;
    t.name = name;
    t.dtype = info->dtype;
    for (const auto& d : *sh) {
      if (!d.is_number_integer()) return bad("bad shape");
      // A dimension above the int64_t range turns negative here and is then refused by
      // element_count.
      t.shape.push_back(d.get<int64_t>());
    }
    if (off == entry.end() || !off->is_array() || off->size() != 2 || !(*off)[0].is_number_unsigned() ||
        !(*off)[1].is_number_unsigned())
      return bad("bad data_offsets");
    const uint64_t begin = (*off)[0].get<uint64_t>();
    const uint64_t end = (*off)[1].get<uint64_t>();
    // Offsets count from the start of the data block, not of the file. Equal offsets are allowed
    // and give an empty tensor.
    if (begin > end || end > data_size) return bad("data outside the file");
    auto count = element_count(t.shape);
    // Shape [2, 3] as F32 needs 6 * 4 = 24 bytes, so offsets [0, 24] pass and [0, 20] do not. The
    // division keeps the product from overflowing before it is compared.
    if (!count || *count > std::numeric_limits<uint64_t>::max() / info->size || *count * info->size != end - begin)
      return bad("size does not match its shape");
    t.bytes = std::span<const std::byte>(data + begin, static_cast<size_t>(end - begin));
    file.tensors_.emplace(name, std::move(t));
  }
  // Two tensors sharing bytes means the header lies about one of them (the format lays tensors one
  // after another): refused, as the format's own reader does, rather than loaded as aliased weights.
  std::vector<const Tensor*> by_offset;
  // Empty tensors occupy no bytes and may share a start with a neighbour, so they are left out.
  for (const auto& [name, t] : file.tensors_)
    if (!t.bytes.empty()) by_offset.push_back(&t);
  std::sort(by_offset.begin(), by_offset.end(),
            [](const Tensor* a, const Tensor* b) { return a->bytes.data() < b->bytes.data(); });
  // With the starts sorted, comparing neighbours is enough: if each ends at or before the start of
  // the next, no two overlap. [0, 16) and [8, 24) are refused; a gap between tensors is not.
  for (size_t i = 1; i < by_offset.size(); ++i) {
    const Tensor& before = *by_offset[i - 1];
    if (by_offset[i]->bytes.data() < before.bytes.data() + before.bytes.size())
      return fail("tensor " + by_offset[i]->name + ": data overlaps tensor " + before.name);
  }
  return file;
}

const Tensor* File::find(std::string_view name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

Status check_finite(std::string_view name, std::span<const float> values) {
  // An exponent of all ones is an infinity or a NaN; the branch-free loop reads gigabytes at memory speed.
  constexpr uint32_t kExponent = 0x7f800000u;
  uint32_t bad = 0;
  // 1.0f is 0x3f800000 and adds nothing; infinity, 0x7f800000, sets bad. The loop has no early
  // exit, and empty input passes.
  for (float v : values) bad |= static_cast<uint32_t>((std::bit_cast<uint32_t>(v) & kExponent) == kExponent);
  if (bad != 0) return fail("tensor " + std::string(name) + " holds values that are not finite numbers");
  return ok();
}

Status copy_f32(const Tensor& tensor, std::span<float> out) {
  // The copies below rely on bytes holding n elements; from has checked that for the tensors it
  // made, while one built by hand must satisfy it.
  const size_t n = static_cast<size_t>(tensor.elements());
  if (out.size() != n) return fail("tensor " + tensor.name + ": wrong output size");
  const std::byte* src = tensor.bytes.data();
  switch (tensor.dtype) {
    case Dtype::F32:
      std::memcpy(out.data(), src, n * 4);
      return ok();
    case Dtype::F16: {
      // The mapping gives no alignment promise for a 2-byte type beyond what the writer chose.
      std::vector<ggml_fp16_t> tmp(n);
      std::memcpy(tmp.data(), src, n * 2);
      ggml_fp16_to_fp32_row(tmp.data(), out.data(), static_cast<int64_t>(n));
      return ok();
    }
    case Dtype::BF16: {
      std::vector<ggml_bf16_t> tmp(n);
      std::memcpy(tmp.data(), src, n * 2);
      ggml_bf16_to_fp32_row(tmp.data(), out.data(), static_cast<int64_t>(n));
      return ok();
    }
    case Dtype::F64:
      for (size_t i = 0; i < n; ++i) {
        double v;
        std::memcpy(&v, src + i * 8, 8);
        out[i] = static_cast<float>(v);
      }
      return ok();
    default:
      return fail("tensor " + tensor.name + ": " + std::string(dtype_name(tensor.dtype)) + " is not a float type");
  }
}

Result<std::vector<float>> to_f32(const Tensor& tensor) {
  std::vector<float> out(static_cast<size_t>(tensor.elements()));
  QM_TRY_VOID(copy_f32(tensor, out));
  return out;
}

Result<std::string> serialize(const std::vector<Named>& tensors, const std::map<std::string, std::string>& metadata) {
  std::map<std::string, const Named*> sorted;
  // Sorting by name makes the output independent of the order of tensors, and emplace reports a
  // repeated name. "__metadata__" is refused as a tensor name because it is the header key of the
  // metadata.
  for (const auto& t : tensors) {
    if (t.name == "__metadata__" || !sorted.emplace(t.name, &t).second) return fail("duplicate tensor name " + t.name);
    if (t.dtype != Dtype::F32 && t.dtype != Dtype::F16 && t.dtype != Dtype::BF16)
      return fail("tensor " + t.name + ": only float tensors can be written");
    if (element_count(t.shape) != t.values.size()) return fail("tensor " + t.name + ": values do not match its shape");
  }
  // ordered_json keeps insertion order, so the metadata comes first and the tensors follow by
  // name.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata.empty()) header["__metadata__"] = metadata;
  std::string data;
  for (const auto& [name, t] : sorted) {
    const size_t begin = data.size();
    const size_t n = t->values.size();
    if (t->dtype == Dtype::F32) {
      data.append(reinterpret_cast<const char*>(t->values.data()), n * 4);
    } else if (t->dtype == Dtype::F16) {
      std::vector<ggml_fp16_t> half(n);
      ggml_fp32_to_fp16_row(t->values.data(), half.data(), static_cast<int64_t>(n));
      data.append(reinterpret_cast<const char*>(half.data()), n * 2);
    } else {
      std::vector<ggml_bf16_t> half(n);
      ggml_fp32_to_bf16_row(t->values.data(), half.data(), static_cast<int64_t>(n));
      data.append(reinterpret_cast<const char*>(half.data()), n * 2);
    }
    // data has already grown, so its size is the end offset: F32 [2, 2] then F16 [4] get [0, 16]
    // and [16, 24]. No padding goes between tensors.
    header[name] = {{"dtype", dtype_name(t->dtype)}, {"shape", t->shape}, {"data_offsets", {begin, data.size()}}};
  }
  std::string text = header.dump();
  // Pad the header with spaces so the data starts 8-byte aligned, as common writers do.
  while ((8 + text.size()) % 8 != 0) text.push_back(' ');
  std::string out(8, '\0');
  // The length includes the padding: 61 bytes of JSON are padded to 64, 64 is stored, and the data
  // starts at byte 72.
  uint64_t len = text.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((len >> (8 * i)) & 0xff);
  out += text;
  out += data;
  return out;
}

Status write(const std::filesystem::path& path, const std::vector<Named>& tensors,
             const std::map<std::string, std::string>& metadata) {
  // The whole file is built in memory first, so invalid input is refused before the path is
  // touched.
  QM_TRY(std::string bytes, serialize(tensors, metadata));
  return write_file_atomic(path, bytes);
}

}  // namespace qm::safetensors
