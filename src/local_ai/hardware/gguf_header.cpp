#include "local_ai/hardware/gguf_header.h"

#include <fcntl.h>
#include <ggml.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/unique_fd.h"

namespace qm::local_ai::hardware {

namespace {

using gguf::GgufTensorInfo;

// The loader keeps tensor names in a fixed buffer and refuses longer ones.
constexpr size_t kMaxTensorName = GGML_MAX_NAME - 1;

// The loader's rules for metadata beyond the reader's: keys present once and not empty, arrays of
// known scalar or string elements only, and an alignment that is a UINT32 power of two.
Result<uint64_t> check_metadata(const gguf::GgufMetadata& meta) {
  std::set<std::string_view> seen;
  for (const auto& entry : meta.entries) {
    if (entry.key.empty()) return fail("GGUF key is empty");
    if (!seen.insert(entry.key).second) return fail(fmt::format("GGUF key {} appears twice", entry.key));
  }
  for (const auto& [key, value] : meta.values) {
    if (value.type != gguf::kGgufArray) continue;
    if (value.element_type == gguf::kGgufArray) return fail(fmt::format("GGUF key {} holds arrays of arrays", key));
    if (value.element_type > gguf::kGgufFloat64)
      return fail(fmt::format("GGUF: unknown value type {}", value.element_type));
  }
  if (const gguf::GgufValue* a = meta.find("general.alignment"); a && a->type != gguf::kGgufUint32)
    return fail(fmt::format("GGUF alignment of value type {} isn't handled", a->type));
  QM_TRY(const uint64_t alignment, meta.alignment());
  if ((alignment & (alignment - 1)) != 0) return fail(fmt::format("GGUF alignment {} is not a power of two", alignment));
  return alignment;
}

// The loader's rules for one tensor description: a short unique name, at most four dimensions of a
// representable element count, a known type whose blocks fill each row.
Status check_tensor(const GgufTensorInfo& t) {
  if (t.name.size() > kMaxTensorName) return fail("GGUF tensor name too long");
  if (t.dims.size() > GGML_MAX_DIMS) return fail(fmt::format("GGUF tensor with {} dimensions", t.dims.size()));
  uint64_t elements = 1;
  for (const uint64_t d : t.dims) {
    if (d > static_cast<uint64_t>(INT64_MAX)) return fail(fmt::format("GGUF tensor {} has a negative dimension", t.name));
    if (d != 0 && elements > static_cast<uint64_t>(INT64_MAX) / d)
      return fail(fmt::format("GGUF tensor {} is too large", t.name));
    elements *= d;
  }
  if (t.type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(t.type)) == 0)
    return fail(fmt::format("GGUF tensor {} has unknown type {}", t.name, t.type));
  const auto type = static_cast<ggml_type>(t.type);
  const auto block = static_cast<uint64_t>(ggml_blck_size(type));
  if (!t.dims.empty() && t.dims[0] % block != 0) return fail(fmt::format("GGUF tensor {} rows are not whole blocks", t.name));
  if (elements / block > SIZE_MAX / ggml_type_size(type)) return fail(fmt::format("GGUF tensor {} is too large", t.name));
  return ok();
}

// Tensors lie back to back in file order, each padded to the alignment, as the loader expects.
Status check_tensors(const gguf::GgufTensors& tensors, uint64_t alignment) {
  std::set<std::string_view> names;
  uint64_t expected = 0;
  for (const GgufTensorInfo& t : tensors.infos) {
    QM_TRY_VOID(check_tensor(t));
    if (!names.insert(t.name).second) return fail(fmt::format("GGUF tensor {} appears twice", t.name));
    if (t.offset != expected) return fail(fmt::format("GGUF tensor {} is not where the tensors before it end", t.name));
    const uint64_t bytes = tensor_data_bytes(t);
    if (bytes > UINT64_MAX - alignment || gguf::round_up(bytes, alignment) > UINT64_MAX - expected)
      return fail(fmt::format("GGUF tensor {} is too large", t.name));
    expected += gguf::round_up(bytes, alignment);
  }
  return ok();
}

}  // namespace

uint64_t tensor_data_bytes(const GgufTensorInfo& tensor) {
  const auto type = static_cast<ggml_type>(tensor.type);
  uint64_t rows = 1;
  for (size_t i = 1; i < tensor.dims.size(); ++i) rows *= tensor.dims[i];
  const uint64_t row = tensor.dims.empty() ? 1 : tensor.dims[0];
  return row / static_cast<uint64_t>(ggml_blck_size(type)) * ggml_type_size(type) * rows;
}

Result<ModelHeader> read_model_header(const std::filesystem::path& path, const gguf::GgufLimits& limits) {
  // Non-blocking, so that a FIFO put in place of a model cannot hang the open.
  ModelHeader header;
  header.file = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const int fd = header.file.get();
  if (fd < 0) return fail(std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::string("cannot examine: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");

  header.file_bytes = static_cast<uint64_t>(st.st_size);
  gguf::GgufReader reader(fd, header.file_bytes, limits);
  // The loader still takes version 2, which differs from 3 only in what it may hold.
  QM_TRY(header.metadata, gguf::read_gguf_metadata(reader, /*keep_raw=*/false, /*oldest_version=*/2));
  QM_TRY(header.alignment, check_metadata(header.metadata));
  if (header.metadata.tensor_count == 0) {
    // Without tensors the loader looks for no data area, so none need be padded out.
    header.tensors.data_start = reader.position();
    return header;
  }
  QM_TRY(header.tensors, gguf::read_gguf_tensors(reader, header.metadata.tensor_count, header.alignment));
  QM_TRY_VOID(check_tensors(header.tensors, header.alignment));
  return header;
}

Result<uint64_t> check_gguf_header(const std::filesystem::path& path, const gguf::GgufLimits& limits) {
  QM_TRY(const ModelHeader header, read_model_header(path, limits));
  return header.tensors.data_start;
}

}  // namespace qm::local_ai::hardware
