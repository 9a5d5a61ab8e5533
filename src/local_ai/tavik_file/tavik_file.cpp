#include "local_ai/tavik_file/tavik_file.h"

#include <errno.h>
#include <fcntl.h>
#include <ggml.h>
#include <gguf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "job_process/fd.h"
#include "local_ai/hardware/gguf_header.h"
#include "local_ai/store/model_store.h"

namespace qm::local_ai::tavik_file {

namespace {

constexpr const char* kHeadWeight = "cls.output.weight";
constexpr const char* kHeadBias = "cls.output.bias";
constexpr size_t kCopyChunk = 1u << 20;
constexpr uint32_t kTypeQ8_0 = 8;
constexpr size_t kQ8Block = 34;

std::string system_error_text(int err) { return std::strerror(err); }

using Fd = job_process::UniqueFd;

// Flushes the file to the disk and closes it, so that a failing flush or close (a late write
// error) is seen before the file takes its final name.
Status close_checked(Fd& fd) {
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    fd.reset();
    return fail(system_error_text(err));
  }
  if (::close(fd.release()) != 0) return fail(system_error_text(errno));
  return ok();
}

// Exactly `len` bytes at `offset`, or the system's description; a short file reads as truncation.
Status read_exact(int fd, char* out, size_t len, uint64_t offset) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error_text(errno));
    if (n == 0) return fail("GGUF: the file is shorter than its header says");
    got += static_cast<size_t>(n);
  }
  return ok();
}

uint64_t round_up(uint64_t n, uint64_t alignment) { return (n + alignment - 1) / alignment * alignment; }

struct TensorInfo {
  std::string name;
  int n_dims = 0;
  std::array<int64_t, GGML_MAX_DIMS> ne{};
  uint32_t type = 0;
  uint64_t offset = 0;  // from the start of the data area
  uint64_t bytes = 0;   // the tensor's own data, without padding
};

// Dimensions as stored: trailing ones are not kept apart from absent ones by the GGUF reader.
int count_dims(const int64_t* ne) {
  int n = GGML_MAX_DIMS;
  while (n > 1 && ne[n - 1] == 1) --n;
  return n;
}

// Shortest decimal that reads back to the same float, never with an exponent ("1", "0.7").
std::string float_text(float value) {
  std::array<char, 128> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf.data(), end);
}

void append_floats(std::string& out, const float* values, size_t n) {
  const size_t at = out.size();
  out.resize(at + n * 4);
  std::memcpy(out.data() + at, values, n * 4);  // the machine is little-endian, like the file
}

std::string head_file_bytes(const std::vector<float>& weight, const std::vector<float>& bias, uint64_t hidden,
                            uint64_t head_dim, float temperature) {
  const uint64_t bias_bytes = head_dim * 4;
  const uint64_t weight_bytes = head_dim * hidden * 4;
  uint64_t at = 0;
  auto entry = [&](const char* name, uint64_t bytes, const std::string& shape) {
    std::string text = fmt::format(R"("{}":{{"data_offsets":[{},{}],"dtype":"F32","shape":[{}]}})", name, at, at + bytes, shape);
    at += bytes;
    return text;
  };
  std::string header = fmt::format(R"({{"__metadata__":{{"format":"tavik-pointer-head/1","head_dim":"{}","temperature":"{}"}})",
                                   head_dim, float_text(temperature));
  const std::string matrix = fmt::format("{},{}", head_dim, hidden);
  header += "," + entry("k.bias", bias_bytes, std::to_string(head_dim));
  header += "," + entry("k.weight", weight_bytes, matrix);
  header += "," + entry("q.bias", bias_bytes, std::to_string(head_dim));
  header += "," + entry("q.weight", weight_bytes, matrix);
  header += "}";

  std::string out;
  const uint64_t length = header.size();
  out.append(reinterpret_cast<const char*>(&length), 8);
  out += header;
  // Rows 0..head_dim-1 of the head are the query projection, the rest the key projection.
  append_floats(out, bias.data() + head_dim, head_dim);
  append_floats(out, weight.data() + head_dim * hidden, head_dim * hidden);
  append_floats(out, bias.data(), head_dim);
  append_floats(out, weight.data(), head_dim * hidden);
  return out;
}

Result<int> create_output(const std::filesystem::path& path) {
  // A link planted under the part file's name is not written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(system_error_text(errno));
  return fd;
}

struct GgufCtxFree {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
struct GgmlCtxFree {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};

// The new model's header: the source's metadata (less the output-embedding length the plain model
// must not claim) and the kept tensors' descriptions, padded to the alignment.
Result<std::string> model_header(const gguf_context* source, const std::string& arch,
                                 const std::vector<const TensorInfo*>& kept) {
  std::unique_ptr<gguf_context, GgufCtxFree> out(gguf_init_empty());
  gguf_set_kv(out.get(), source);
  gguf_remove_key(out.get(), (arch + ".embedding_length_out").c_str());
  ggml_init_params params{};
  params.mem_size = ggml_tensor_overhead() * (kept.size() + 1);
  params.no_alloc = true;
  std::unique_ptr<ggml_context, GgmlCtxFree> tensors(ggml_init(params));
  if (!tensors) return fail("out of memory");
  for (const TensorInfo* t : kept) {
    ggml_tensor* tensor = ggml_new_tensor(tensors.get(), static_cast<ggml_type>(t->type), t->n_dims, t->ne.data());
    ggml_set_name(tensor, t->name.c_str());
    gguf_add_tensor(out.get(), tensor);
  }
  std::string header(gguf_get_meta_size(out.get()), '\0');
  gguf_get_meta_data(out.get(), header.data());
  return header;
}

}  // namespace

Result<std::vector<float>> decode_head_tensor(uint32_t type, std::string_view bytes, uint64_t n) {
  std::vector<float> out;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  auto take = [&](uint64_t count) { return std::min<uint64_t>(count, n); };
  switch (type) {
    case GGML_TYPE_F32: {
      const uint64_t count = take(bytes.size() / 4);
      out.resize(count);
      std::memcpy(out.data(), b, count * 4);
      break;
    }
    case GGML_TYPE_F16:
    case GGML_TYPE_BF16: {
      const uint64_t count = take(bytes.size() / 2);
      out.reserve(count);
      for (uint64_t i = 0; i < count; ++i) {
        uint16_t h;
        std::memcpy(&h, b + i * 2, 2);
        if (type == GGML_TYPE_F16) {
          out.push_back(ggml_fp16_to_fp32(h));
        } else {
          const uint32_t bits = uint32_t{h} << 16;
          float f;
          std::memcpy(&f, &bits, 4);
          out.push_back(f);
        }
      }
      break;
    }
    case kTypeQ8_0: {
      const uint64_t blocks = bytes.size() / kQ8Block;
      out.reserve(take(blocks * 32));
      for (uint64_t blk = 0; blk < blocks && out.size() < n; ++blk) {
        uint16_t h;
        std::memcpy(&h, b + blk * kQ8Block, 2);
        const float d = ggml_fp16_to_fp32(h);
        for (size_t i = 0; i < 32 && out.size() < n; ++i)
          out.push_back(static_cast<float>(static_cast<int8_t>(b[blk * kQ8Block + 2 + i])) * d);
      }
      break;
    }
    default: return fail(fmt::format("Tavik head stored as GGUF type {}, which isn't handled", type));
  }
  if (out.size() < n) return fail("Tavik head tensor is truncated");
  return out;
}

Status split_tavik_gguf(const std::filesystem::path& source, const std::filesystem::path& model_out,
                        const std::filesystem::path& head_out) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return fail("Tavik: " + system_error_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(system_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("Tavik: not a regular file");
  const uint64_t file_bytes = static_cast<uint64_t>(st.st_size);

  // The bounded walk refuses lying headers (counts, lengths and types the file cannot hold) before
  // anything is allocated for them; only then does the GGUF reader parse the walked header.
  QM_TRY_VOID(hardware::check_gguf_header(source));
  const hardware::GgufContext ctx = hardware::open_gguf_metadata(source);
  if (!ctx) return fail("could not read GGUF header");
  const gguf_context* g = ctx.get();
  if (gguf_get_version(g) != 3) return fail(fmt::format("GGUF version {} isn't handled", gguf_get_version(g)));

  auto string_value = [&](const std::string& key) -> std::optional<std::string> {
    const int64_t id = gguf_find_key(g, key.c_str());
    if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_STRING) return std::nullopt;
    return std::string(gguf_get_val_str(g, id));
  };
  const auto arch = string_value("general.architecture");
  if (!arch) return fail("GGUF has no architecture");
  if (string_value(*arch + ".decision.type") != std::optional<std::string>("tavik"))
    return fail("this GGUF is not a Tavik decision model");

  std::optional<float> temperature;
  for (const char* kind : {"choice", "noul", "score"}) {
    const int64_t id = gguf_find_key(g, fmt::format("{}.decision.temperature.{}", *arch, kind).c_str());
    if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_FLOAT32) continue;
    const float value = gguf_get_val_f32(g, id);
    if (!temperature) {
      temperature = value;
    } else if (std::fabs(value - *temperature) > 1e-6f) {
      return fail("Tavik GGUF has different temperatures per question type, which isn't handled");
    }
  }
  if (!temperature) return fail("Tavik GGUF has no temperature");

  const uint64_t data_start = gguf_get_data_offset(g);
  if (data_start > file_bytes) return fail("GGUF: no tensor data");
  const uint64_t data_length = file_bytes - data_start;

  const int64_t n_tensors = gguf_get_n_tensors(g);
  std::vector<TensorInfo> tensors(static_cast<size_t>(n_tensors));
  for (int64_t i = 0; i < n_tensors; ++i) {
    TensorInfo& t = tensors[static_cast<size_t>(i)];
    t.name = gguf_get_tensor_name(g, i);
    const int64_t* ne = gguf_get_tensor_ne(g, i);
    std::copy(ne, ne + GGML_MAX_DIMS, t.ne.begin());
    t.n_dims = count_dims(ne);
    t.type = static_cast<uint32_t>(gguf_get_tensor_type(g, i));
    t.offset = gguf_get_tensor_offset(g, i);
    t.bytes = gguf_get_tensor_size(g, i);
    if (t.offset > data_length) return fail("GGUF: a tensor starts past the end of the file");
    if (t.bytes > data_length - t.offset) return fail("GGUF: the file is shorter than its header says");
  }
  std::stable_sort(tensors.begin(), tensors.end(), [](const TensorInfo& a, const TensorInfo& b) { return a.offset < b.offset; });

  auto find = [&](const char* name) -> const TensorInfo* {
    for (const TensorInfo& t : tensors)
      if (t.name == name) return &t;
    return nullptr;
  };
  const TensorInfo* weight_info = find(kHeadWeight);
  if (weight_info == nullptr) return fail(fmt::format("Tavik GGUF has no {}", kHeadWeight));
  const TensorInfo* bias_info = find(kHeadBias);
  if (bias_info == nullptr) return fail(fmt::format("Tavik GGUF has no {}", kHeadBias));

  const uint64_t hidden = static_cast<uint64_t>(weight_info->ne[0]);
  const uint64_t out = static_cast<uint64_t>(weight_info->ne[1]);
  // The weight is [hidden, out] (further dimensions of one allowed); the bias is exactly [out].
  const bool weight_ok = weight_info->ne[2] == 1 && weight_info->ne[3] == 1 && out % 2 == 0 && out > 0 && hidden > 0;
  const bool bias_ok = bias_info->n_dims == 1 && static_cast<uint64_t>(bias_info->ne[0]) == out;
  if (!weight_ok || !bias_ok || hidden > UINT64_MAX / out) return fail("Tavik head has the wrong shape");

  auto read_tensor = [&](const TensorInfo& t) -> Result<std::string> {
    std::string bytes(t.bytes, '\0');
    QM_TRY_VOID(read_exact(in.get(), bytes.data(), bytes.size(), data_start + t.offset));
    return bytes;
  };
  QM_TRY(const std::string weight_bytes, read_tensor(*weight_info));
  QM_TRY(const std::vector<float> weight, decode_head_tensor(weight_info->type, weight_bytes, hidden * out));
  QM_TRY(const std::string bias_bytes, read_tensor(*bias_info));
  QM_TRY(const std::vector<float> bias, decode_head_tensor(bias_info->type, bias_bytes, out));

  {
    auto fd = create_output(head_out);
    if (!fd) return fail("Tavik head: " + fd.error().message);
    Fd head(*fd);
    const Status written = write_fully(head.get(), head_file_bytes(weight, bias, hidden, out / 2, *temperature));
    if (!written) return fail("Tavik head: " + written.error().message);
    const Status closed = close_checked(head);
    if (!closed) return fail("Tavik head: " + closed.error().message);
  }

  std::vector<const TensorInfo*> kept;
  for (const TensorInfo& t : tensors)
    if (t.name != kHeadWeight && t.name != kHeadBias) kept.push_back(&t);
  QM_TRY(const std::string header, model_header(g, *arch, kept));

  auto fd = create_output(model_out);
  if (!fd) return fail("Tavik: " + fd.error().message);
  Fd model(*fd);
  const uint64_t alignment = gguf_get_alignment(g);
  // Header, tensor bytes and padding are gathered in one 1 MiB buffer, so a model of many GiB is
  // copied without being held in memory.
  std::string buffer;
  buffer.reserve(kCopyChunk);
  auto put = [&](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), kCopyChunk - buffer.size());
      buffer.append(bytes.data(), n);
      bytes.remove_prefix(n);
      if (buffer.size() == kCopyChunk) {
        QM_TRY_VOID(write_fully(model.get(), buffer));
        buffer.clear();
      }
    }
    return ok();
  };
  QM_TRY_VOID(put(header));
  std::string chunk(kCopyChunk, '\0');
  for (const TensorInfo* t : kept) {
    for (uint64_t done = 0; done < t->bytes;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, t->bytes - done));
      QM_TRY_VOID(read_exact(in.get(), chunk.data(), n, data_start + t->offset + done));
      QM_TRY_VOID(put(std::string_view(chunk.data(), n)));
      done += n;
    }
    QM_TRY_VOID(put(std::string(round_up(t->bytes, alignment) - t->bytes, '\0')));
  }
  QM_TRY_VOID(write_fully(model.get(), buffer));
  return close_checked(model);
}

Status tavik_prepare_task(const std::filesystem::path& folder, const std::string& source_file,
                          const std::string& model_file, const std::string& head_file) {
  const auto source = folder / source_file;
  const auto model = folder / model_file;
  const auto head = folder / head_file;
  const auto model_part = folder / (model_file + ".part");
  const auto head_part = folder / (head_file + ".part");
  auto step = [&]() -> Status {
    QM_TRY_VOID(split_tavik_gguf(source, model_part, head_part));
    std::error_code ec;
    std::filesystem::rename(head_part, head, ec);
    if (ec) return fail(ec.message());
    std::filesystem::rename(model_part, model, ec);
    if (ec) return fail(ec.message());
    // The new names on the disk before the download they come from is removed.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) return fail(system_error_text(errno));
    return ok();
  };
  const Status done = step();
  std::error_code ignored;
  if (!done) {
    std::filesystem::remove(head_part, ignored);
    std::filesystem::remove(model_part, ignored);
    return done;
  }
  std::filesystem::remove(source, ignored);
  return ok();
}

Status local_ai_tavik_prepare(const shell::PathResolver& paths, const std::string& source_file,
                              const std::string& model_file, const std::string& head_file) {
  QM_TRY_VOID(check_model_file_name(source_file));
  QM_TRY_VOID(check_model_file_name(model_file));
  QM_TRY_VOID(check_model_file_name(head_file));
  if (model_file == source_file || head_file == source_file) return fail("the split must not overwrite the download");
  QM_TRY(const std::filesystem::path root, models_dir(paths));
  return tavik_prepare_task(root, source_file, model_file, head_file);
}

Result<bool> local_ai_tavik_ready(const shell::PathResolver& paths, const std::string& model_file,
                                  const std::string& head_file) {
  QM_TRY(const std::filesystem::path root, models_dir(paths));
  return model_file_exists(root, model_file) && model_file_exists(root, head_file);
}

}  // namespace qm::local_ai::tavik_file
