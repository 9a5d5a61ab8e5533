/*
 * Turns one combined GGUF into a plain model GGUF and a safetensors head file.
 * local_ai_tavik_prepare checks the names and hands over to tavik_prepare_task, which runs
 * split_tavik_gguf on part files, renames them and then deletes the source. The split goes from
 * metadata to tensor descriptions to the two decoded head tensors, and writes output only after
 * that. The new model's header and its data are produced in two separate passes over the same list
 * of kept tensors, so both passes must use the same order, sizes and alignment or the offsets in
 * the header point at the wrong bytes.
 */
#include "local_ai/tavik_file/tavik_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "ggml.h"
#include "job_process/fd.h"
#include "local_ai/gguf/gguf_reader.h"
#include "local_ai/store/model_store.h"

namespace qm::local_ai::tavik_file {

namespace {

using gguf::GgufTensorInfo;

constexpr const char* kHeadWeight = "cls.output.weight";
constexpr const char* kHeadBias = "cls.output.bias";
// Used both as the largest single read from the source and as the fill level at which the output
// buffer is written out.
constexpr size_t kCopyChunk = 1u << 20;
// A Q8_0 block is a 2-byte half-float scale followed by 32 signed bytes, so 34 bytes carry 32
// values.
constexpr size_t kQ8Block = 34;
constexpr size_t kQ8Values = 32;

std::string system_error_text(int err) { return std::strerror(err); }

using Fd = job_process::UniqueFd;

// Flushes the file to the disk and closes it, so that a failing flush or close (a late write
// error) is seen before the file takes its final name.
Status close_checked(Fd& fd) {
  if (::fsync(fd.get()) != 0) {
    // Saved before reset(), because closing the descriptor may overwrite errno and the message
    // would then name the wrong error.
    const int err = errno;
    fd.reset();
    return fail(system_error_text(err));
  }
  // release() gives up ownership first, so the destructor doesn't close the same descriptor number
  // again, even when this close reports an error.
  if (::close(fd.release()) != 0) return fail(system_error_text(errno));
  return ok();
}

// Builds a little-endian value byte by byte, so the address needs no alignment: the bytes 00 3C
// give 0x3C00, which is 1.0 as a half float.
uint16_t u16_at(const unsigned char* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }

// Bytes of a head tensor worth reading for `n` values: whole units up to the tensor's size.
uint64_t head_bytes_wanted(uint32_t type, uint64_t n, uint64_t size) {
  // For the float types a unit is one value; for Q8_0 it is a block, counted rounding up. For n =
  // 33 that makes 1 + 1 = 2 blocks, or 68 bytes.
  uint64_t unit = 0, units = n;
  switch (type) {
    case GGML_TYPE_F32: unit = 4; break;
    case GGML_TYPE_F16:
    case GGML_TYPE_BF16: unit = 2; break;
    case GGML_TYPE_Q8_0:
      unit = kQ8Block;
      units = n / kQ8Values + (n % kQ8Values != 0);
      break;
    default: return 0;  // refused by its type, nothing to read
  }
  // Comparing by division keeps units * unit from overflowing, since the product is formed only
  // when it fits in size. A tensor that is too small gives its whole size, and decode_head_tensor
  // then reports it as truncated.
  return units > size / unit ? size : units * unit;
}

// Shortest decimal that reads back to the same float, never with an exponent ("1", "0.7").
std::string float_text(float value) {
  // A float in fixed notation needs well under 128 characters even at the ends of its range, so
  // the fallback below is not expected to be reached.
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
  // Each call moves `at` past the tensor it describes, so the calls must come in the same order as
  // the append_floats calls at the end.
  auto entry = [&](const char* name, uint64_t bytes, const std::string& shape) {
    std::string text = fmt::format(R"("{}":{{"data_offsets":[{},{}],"dtype":"F32","shape":[{}]}})", name, at, at + bytes, shape);
    at += bytes;
    return text;
  };
  // Safetensors metadata maps strings to strings, which is why the numbers are quoted. The outer
  // brace stays open here and is closed after the last entry.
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

// Returns a bare descriptor, which the caller must wrap in an Fd at once so that it is closed on
// every path. A part file left by an earlier run is emptied and reused.
Result<int> create_output(const std::filesystem::path& path) {
  // A link planted under the part file's name is not written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(system_error_text(errno));
  return fd;
}

// The template argument fixes how many bytes go into the file, so callers name it rather than let
// it follow from the value. The bytes are copied as the machine holds them, which relies on a
// little-endian host.
template <typename T>
void append_le(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

// The new model's header: the source's metadata entries byte for byte (less the output-embedding
// length the plain model must not claim) and the kept tensors' descriptions at new offsets, padded
// to the alignment.
std::string model_header(const gguf::GgufMetadata& meta, const std::string& arch,
                         const std::vector<const GgufTensorInfo*>& kept, uint64_t alignment) {
  const std::string left_out = arch + ".embedding_length_out";
  std::string out = "GGUF";
  append_le<uint32_t>(out, 3);
  append_le<uint64_t>(out, kept.size());
  // The count goes in front of the entries and a reader parses exactly that many, so it has to
  // skip the same key as the loop that copies them.
  uint64_t entries = 0;
  for (const auto& e : meta.entries) entries += e.key != left_out;
  append_le<uint64_t>(out, entries);
  for (const auto& e : meta.entries)
    if (e.key != left_out) out += e.raw;
  // Offsets count from the start of the data section, not of the file. With alignment 32 and sizes
  // 100 and 40, the tensors land at 0 and 128 and the data ends at 192. The copy loop in
  // split_tavik_gguf writes the same padding.
  uint64_t offset = 0;
  for (const GgufTensorInfo* t : kept) {
    append_le<uint64_t>(out, t->name.size());
    out += t->name;
    append_le<uint32_t>(out, static_cast<uint32_t>(t->dims.size()));
    for (const uint64_t d : t->dims) append_le<uint64_t>(out, d);
    append_le<uint32_t>(out, t->type);
    append_le<uint64_t>(out, offset);
    offset += gguf::round_up(t->size, alignment);
  }
  // The data section starts at the first aligned position after the descriptions, so the header
  // must end exactly there. An alignment entry in the source is among those copied above, so a
  // reader works with the same value.
  out.resize(gguf::round_up(out.size(), alignment), '\0');
  return out;
}

}  // namespace

Result<std::vector<float>> decode_head_tensor(uint32_t type, std::string_view bytes, uint64_t n) {
  std::vector<float> out;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  // Caps the count at n, so bytes beyond the wanted values are ignored; too few bytes are caught
  // by the one check after the switch.
  auto take = [&](uint64_t count) { return std::min<uint64_t>(count, n); };
  switch (type) {
    case GGML_TYPE_F32: {
      const uint64_t count = take(bytes.size() / 4);
      out.resize(count);
      // An empty vector may have no storage at all, and memcpy may not be handed a null pointer.
      if (count > 0) std::memcpy(out.data(), b, count * 4);
      break;
    }
    case GGML_TYPE_F16:
    case GGML_TYPE_BF16: {
      const uint64_t count = take(bytes.size() / 2);
      out.reserve(count);
      for (uint64_t i = 0; i < count; ++i) {
        const uint16_t h = u16_at(b + i * 2);
        if (type == GGML_TYPE_F16) {
          out.push_back(ggml_fp16_to_fp32(h));
        } else {
          // A BF16 value is the upper half of a 32-bit float, so a shift restores it: 0x3F80
          // becomes 0x3F800000, which is 1.0.
          const uint32_t bits = uint32_t{h} << 16;
          float f;
          std::memcpy(&f, &bits, 4);
          out.push_back(f);
        }
      }
      break;
    }
    case GGML_TYPE_Q8_0: {
      const uint64_t blocks = bytes.size() / kQ8Block;
      out.reserve(take(blocks * kQ8Values));
      // The last block may be used in part: n = 40 takes 32 values from the first block and 8 from
      // the second.
      for (uint64_t blk = 0; blk < blocks && out.size() < n; ++blk) {
        // The block's scale multiplies each of its bytes. The bytes are read as signed, so with a
        // scale of 0.5 the byte 0xFF gives -0.5, not 127.5.
        const float d = ggml_fp16_to_fp32(u16_at(b + blk * kQ8Block));
        for (size_t i = 0; i < kQ8Values && out.size() < n; ++i)
          out.push_back(static_cast<float>(static_cast<int8_t>(b[blk * kQ8Block + 2 + i])) * d);
      }
      break;
    }
    default: return fail(fmt::format("Tavik head stored as GGUF type {}, which isn't handled", type));
  }
  if (out.size() < n) return fail("Tavik head tensor is truncated");
  return out;
}

// Both outputs are created after the source has passed its checks and both head tensors are
// decoded, so a file refused for its content leaves nothing behind. From then on a failed read or
// write can leave partial output.
Status split_tavik_gguf(const std::filesystem::path& source, const std::filesystem::path& model_out,
                        const std::filesystem::path& head_out) {
  // Without O_NONBLOCK, opening a named pipe that has no writer would hang here, before the
  // regular-file check below could refuse it.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return fail("Tavik: " + system_error_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(system_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("Tavik: not a regular file");
  gguf::GgufReader reader(in.get(), static_cast<uint64_t>(st.st_size));

  // The decision keys are judged before any tensor description is read.
  QM_TRY(const gguf::GgufMetadata meta, gguf::read_gguf_metadata(reader, /*keep_raw=*/true));
  const gguf::GgufValue* arch_value = meta.find("general.architecture");
  if (arch_value == nullptr || arch_value->string() == nullptr) return fail("GGUF has no architecture");
  const std::string arch = arch_value->text;
  const gguf::GgufValue* decision = meta.find(arch + ".decision.type");
  if (decision == nullptr || decision->string() == nullptr || decision->text != "tavik")
    return fail("this GGUF is not a Tavik decision model");

  // The head file has room for one temperature, so those present must agree within 1e-6: 0.7 with
  // 0.7000001 passes, 0.7 with 0.8 is refused. A kind without a value is skipped, but at least one
  // must be there.
  std::optional<float> temperature;
  for (const char* kind : {"choice", "noul", "score"}) {
    const gguf::GgufValue* v = meta.find(fmt::format("{}.decision.temperature.{}", arch, kind));
    const auto value = v ? v->f32() : std::nullopt;
    if (!value) continue;
    if (!temperature) {
      temperature = value;
    } else if (std::fabs(*value - *temperature) > 1e-6f) {
      return fail("Tavik GGUF has different temperatures per question type, which isn't handled");
    }
  }
  if (!temperature) return fail("Tavik GGUF has no temperature");
  // Scores are divided by it: a head file holding one the scorer must refuse would replace the
  // download with a model that can never answer.
  if (!std::isfinite(*temperature) || !(*temperature > 0.0f) || !std::isfinite(1.0f / *temperature))
    return fail(fmt::format("Tavik GGUF temperature {} is not a positive number", *temperature));
  QM_TRY(const uint64_t alignment, meta.alignment());

  QM_TRY(const gguf::GgufTensors read, gguf::read_gguf_tensors(reader, meta.tensor_count, alignment));
  // These pointers go into read.infos, so `read` must stay alive and unchanged until the copy is
  // done. Following by_offset lets the copy read the source from front to back.
  std::vector<const GgufTensorInfo*> tensors;  // in the order of their data
  for (const size_t i : read.by_offset) tensors.push_back(&read.infos[i]);

  auto find = [&](const char* name) -> const GgufTensorInfo* {
    for (const GgufTensorInfo* t : tensors)
      if (t->name == name) return t;
    return nullptr;
  };
  const GgufTensorInfo* weight_info = find(kHeadWeight);
  if (weight_info == nullptr) return fail(fmt::format("Tavik GGUF has no {}", kHeadWeight));
  const GgufTensorInfo* bias_info = find(kHeadBias);
  if (bias_info == nullptr) return fail(fmt::format("Tavik GGUF has no {}", kHeadBias));

  // The weight is [hidden, out] with rows as output channels (further dimensions of one allowed);
  // the bias exactly [out]. A bias of [out, 1] is refused: its second dimension would be a second
  // row of biases.
  const std::vector<uint64_t>& dims = weight_info->dims;
  // The size test must come first, since begin() + 2 is past the end for fewer than two
  // dimensions.
  if (dims.size() < 2 || std::any_of(dims.begin() + 2, dims.end(), [](uint64_t d) { return d != 1; }))
    return fail("Tavik head has the wrong shape");
  const uint64_t hidden = dims[0];
  const uint64_t out = dims[1];
  // The rows are split into a query half and a key half, so their number must be even; 512 rows
  // give a head_dim of 256. Zero is ruled out before the division, and the division keeps hidden *
  // out from wrapping round.
  if (out == 0 || hidden == 0 || out % 2 != 0 || bias_info->dims != std::vector<uint64_t>{out} ||
      hidden > UINT64_MAX / out)
    return fail("Tavik head has the wrong shape");

  auto read_head = [&](const GgufTensorInfo& t, uint64_t n) -> Result<std::vector<float>> {
    // The buffer is bounded by the tensor's own size, not by what its shape asks for. A type the
    // decoder doesn't know reads zero bytes and is then refused by decode_head_tensor.
    std::string bytes(static_cast<size_t>(head_bytes_wanted(t.type, n, t.size)), '\0');
    QM_TRY_VOID(gguf::read_exact_at(in.get(), bytes.data(), bytes.size(), read.data_start + t.offset));
    return decode_head_tensor(t.type, bytes, n);
  };
  QM_TRY(const std::vector<float> weight, read_head(*weight_info, hidden * out));
  QM_TRY(const std::vector<float> bias, read_head(*bias_info, out));

  {
    auto fd = create_output(head_out);
    if (!fd) return fail("Tavik head: " + fd.error().message);
    Fd head(*fd);
    const Status written = write_fully(head.get(), head_file_bytes(weight, bias, hidden, out / 2, *temperature));
    if (!written) return fail("Tavik head: " + written.error().message);
    const Status closed = close_checked(head);
    if (!closed) return fail("Tavik head: " + closed.error().message);
  }

  // Leaving out the two head tensors keeps the others in data order. model_header and the copy
  // loop both walk this list.
  std::vector<const GgufTensorInfo*> kept;
  for (const GgufTensorInfo* t : tensors)
    if (t->name != kHeadWeight && t->name != kHeadBias) kept.push_back(t);

  auto fd = create_output(model_out);
  if (!fd) return fail("Tavik: " + fd.error().message);
  Fd model(*fd);
  // Header, tensor bytes and padding are gathered in one 1 MiB buffer, so a model of many GiB is
  // copied without being held in memory.
  std::string buffer;
  buffer.reserve(kCopyChunk);
  // The buffer is always below one chunk when a call begins, so n is at least 1 and the loop ends.
  // With 1,048,000 bytes held and 1,000 arriving, 576 fill the buffer, it is written out, and 424
  // stay for later.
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
  QM_TRY_VOID(put(model_header(meta, arch, kept, alignment)));
  std::string chunk(kCopyChunk, '\0');
  for (const GgufTensorInfo* t : kept) {
    // A tensor is read in chunks, the last one shorter; one of size zero skips the loop and gets
    // no padding either.
    for (uint64_t done = 0; done < t->size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, t->size - done));
      QM_TRY_VOID(gguf::read_exact_at(in.get(), chunk.data(), n, read.data_start + t->offset + done));
      QM_TRY_VOID(put(std::string_view(chunk.data(), n)));
      done += n;
    }
    // Fills up to the next aligned offset with zeros, matching the offsets in the header: a tensor
    // of 100 bytes at alignment 32 gets 28.
    QM_TRY_VOID(put(std::string(gguf::round_up(t->size, alignment) - t->size, '\0')));
  }
  // put() writes full chunks only, so the remainder must be written here or the end of the model
  // would be lost.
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
  // The steps that can fail are gathered in one lambda, so there is a single place that cleans up
  // after a failure in any of them.
  auto step = [&]() -> Status {
    QM_TRY_VOID(split_tavik_gguf(source, model_part, head_part));
    std::error_code ec;
    std::filesystem::rename(head_part, head, ec);
    if (ec) return fail(ec.message());
    // If this rename fails, the head already has its final name and stays there. The source is
    // still present, so the split can be run again, and local_ai_tavik_ready asks for both files.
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
    // Errors are ignored because a part file may never have been created or may already be
    // renamed, and the first failure is the one to report.
    std::filesystem::remove(head_part, ignored);
    std::filesystem::remove(model_part, ignored);
    return done;
  }
  // Both new files are in place by now, so a source that can't be deleted costs disk space but
  // doesn't turn the result into a failure.
  std::filesystem::remove(source, ignored);
  return ok();
}

Status local_ai_tavik_prepare(const shell::PathResolver& paths, const std::string& source_file,
                              const std::string& model_file, const std::string& head_file) {
  // The names are checked before they are joined to the models folder and used as paths.
  QM_TRY_VOID(check_model_file_name(source_file));
  QM_TRY_VOID(check_model_file_name(model_file));
  QM_TRY_VOID(check_model_file_name(head_file));
  // With equal names the rename would replace the source, and the final delete of the source would
  // then remove the new file.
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
