/*
 * Checks training requests and stores uploaded LoRA files. A request that passes its checks still
 * ends in the fixed "not included" error, so the path that does real work is the upload:
 * local_lora_save splits the body, checks the header and then the tensors, and only after that
 * lets save_trained_lora touch the disk. Both paths share check_lora_target for the id and file
 * name. Stopping a training goes through the process id in LoraTrainState.
 */
#include "local_media/train/lora.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <system_error>

#include "core/atomic_file.h"
#include "job_process/registry.h"
#include "job_process/text.h"
#include "local_ai/download/sha256.h"
#include "local_ai/hardware/system_memory.h"
#include "local_ai/store/model_store.h"
#include "local_media/media_files.h"
#include "records/records.h"
#include "safetensors/safetensors.h"

namespace qm::local_media::train {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotCustom = "a trained LoRA must be a custom model";
constexpr std::string_view kNotSafetensors = "the LoRA isn't a safetensors file";

// "loraId" and "file" of a request or an upload header.
Status check_lora_target(const std::string& lora_id, const std::string& file) {
  // Asked first, so an id that isn't custom gets this message, whatever else may be wrong with it.
  if (!is_custom_model_id(lora_id)) return fail(std::string(kNotCustom));
  QM_TRY_VOID(check_media_model_id(lora_id));
  QM_TRY(auto name, local_ai::check_model_file_name(file));
  if (!name.ends_with(".safetensors")) return fail("a trained LoRA is a .safetensors file");
  return ok();
}

// The code points of UTF-8 text; nothing when it is not valid UTF-8.
std::optional<std::u32string> code_points(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // Tested before the inner loop reads ahead, so a sequence cut off at the end of the text is
    // refused rather than read past its end.
    if (length == 0 || i + length > text.size()) return std::nullopt;
    // The mask drops the length bits of the lead byte. For C3 A9 the length is 2 and the mask
    // 0x1F, which leaves 3; the next byte adds its low six bits, 0x29, giving 0xE9.
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3F);
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

// A letter or digit of any alphabet, by the C library's Unicode tables.
bool is_letter_or_digit(char32_t cp) {
  // Made once, on first use, and kept for the life of the process. When neither locale exists it
  // stays null, and letters outside ASCII are then refused.
  static const locale_t unicode = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
  }();
  // ASCII is answered without the locale, so plain trigger words work on a system that has
  // neither.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  return unicode && ::iswalnum_l(static_cast<wint_t>(cp), unicode) != 0;
}

bool is_one_word(std::string_view trigger) {
  auto cps = code_points(job_process::trim_space(trigger));
  // The limit counts code points, not bytes, so 40 accented letters still fit. The first must be a
  // letter or digit: "my_cat-2" passes, "-cat" does not.
  if (!cps || cps->empty() || cps->size() > kMaxTriggerChars || !is_letter_or_digit(cps->front())) return false;
  for (char32_t cp : *cps)
    if (!is_letter_or_digit(cp) && cp != U'-' && cp != U'_') return false;
  return true;
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

Status check_train_request(const TrainRequest& request) {
  QM_TRY_VOID(check_lora_target(request.lora_id, request.file));
  if (!is_one_word(request.trigger)) return fail("the trigger word must be one word (letters, digits, _ or -)");
  if (request.pictures.size() < 4 || request.pictures.size() > 50) return fail("train on 4 to 50 pictures");
  if (request.steps < 100 || request.steps > 3000) return fail("steps must be 100 to 3000");
  if (request.rank != 8 && request.rank != 16 && request.rank != 32) return fail("rank must be 8, 16 or 32");
  return ok();
}

Result<TrainResult> local_lora_train(const TrainRequest& request) {
  QM_TRY_VOID(check_train_request(request));
  return fail(std::string(kTrainingNotIncluded));
}

// Shifting by 30 divides by 2^30: 17179869184 bytes give 16, and one byte less gives 15.
uint64_t total_memory_gib() { return local_ai::hardware::system_memory().total >> 30; }

TrainSupport local_lora_train_supported() { return TrainSupport{false, total_memory_gib()}; }

void stop_lora_training(const LoraTrainState& state) {
  // The id is loaded once, so the value tested is the value used even if another thread changes it
  // in between. Zero means no process and must not reach the kill.
  if (const uint32_t pid = state.pid.load(); pid != 0) job_process::kill_tracked_tree(pid);
}

void local_lora_train_cancel(LoraTrainState& state) {
  // The flag goes up before the process is stopped, so code that sees the process end can already
  // find that it was cancelled.
  state.cancel.store(true);
  stop_lora_training(state);
}

Result<SaveBody> split_save_body(std::string_view body) {
  // The length prefix needs four bytes. From here on the body has at least that many, which keeps
  // the subtraction below from wrapping around.
  if (body.size() <= 3) return fail("empty LoRA");
  uint32_t length = 0;
  // Big-endian: 00 00 01 02 gives 258. Without the cast, bytes from 0x80 up could be negative and
  // would spoil the higher bits.
  for (size_t i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(body[i]);
  if (length > kMaxSaveHeaderBytes || body.size() - 4 < length) return fail("bad LoRA request");
  auto header = rec::read_text<SaveHeader>(body.substr(4, length));
  if (!header) return fail("bad LoRA request: " + header.error().message);
  return SaveBody{std::move(header.value()), body.substr(4 + length)};
}

Status check_save_header(const SaveHeader& header) { return check_lora_target(header.lora_id, header.file); }

Status check_lora_file(std::string_view bytes) {
  if (bytes.size() < 8 || bytes.size() > kMaxLoraBytes) return fail("the LoRA is empty or too large");
  uint64_t length = 0;
  // Little-endian this time, as the safetensors format has it, so the loop runs from byte 7 down
  // to byte 0: 10 02 followed by six zero bytes gives 528.
  for (size_t i = 8; i-- > 0;) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
  if (length > kMaxSafetensorsHeaderBytes || bytes.size() - 8 < length) return fail(std::string(kNotSafetensors));
  auto header = rec::parse(bytes.substr(8, length));
  if (!header || !header->is_object()) return fail(std::string(kNotSafetensors));
  bool has_lora = false;
  // The format's "__metadata__" entry is not a tensor, so it can't count. The match is
  // case-sensitive: "lora_A" is found, "LORA" is not.
  for (const auto& [name, value] : header->items())
    has_lora = has_lora || (name != "__metadata__" && name.find("lora") != std::string::npos);
  if (!has_lora) return fail("that file has no LoRA tensors");
  // The tensors themselves: each one's bytes inside the file, of its shape's size, no two sharing
  // bytes, and every float a finite number. A LoRA that fails here would give every picture it
  // touches garbage or NaN, long after the upload said it was kept.
  auto file = safetensors::File::view(std::as_bytes(std::span(bytes.data(), bytes.size())));
  if (!file) return fail(std::string(kNotSafetensors));
  for (const auto& [name, tensor] : file->tensors()) {
    // Tensors of other types, such as integers, are passed over, as they can't hold NaN or
    // infinity.
    if (tensor.dtype != safetensors::Dtype::F32 && tensor.dtype != safetensors::Dtype::F16 &&
        tensor.dtype != safetensors::Dtype::BF16 && tensor.dtype != safetensors::Dtype::F64)
      continue;
    QM_TRY(const std::vector<float> values, safetensors::to_f32(tensor));
    if (!safetensors::check_finite(name, values)) return fail("that LoRA holds values that are not finite numbers");
  }
  return ok();
}

Result<TrainResult> save_trained_lora(const fs::path& dir, const std::string& file, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create LoRA folder: " + ec.message());
  // Each upload writes its own temporary file, so two uploads of one name never write into the same
  // file; the last rename wins, and each rename publishes a whole file.
  std::string pattern = (dir / (file + ".part-XXXXXX")).string();
  // Replaces the X's in place, so `pattern` holds the real name afterwards. The file lies in the
  // target folder because a rename can't cross file systems.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail("keep the LoRA: " + errno_text(errno));
  const fs::path part = pattern;
  auto written = write_fully(fd, bytes);
  // mkostemp makes the file readable by its owner alone; this opens it for reading by others. Each
  // step runs only while `written` is good, so the first error is the one reported.
  if (written && ::fchmod(fd, 0644) != 0) written = fail(errno_text(errno));
  // Before the rename, so that after a crash the final name doesn't stand for data that never
  // reached the disk.
  if (written && ::fsync(fd) != 0) written = fail(errno_text(errno));
  // Closed even after a failure, or the descriptor would leak; its own error counts just when
  // nothing failed earlier.
  if (::close(fd) != 0 && written) written = fail(errno_text(errno));
  if (written && ::rename(part.c_str(), (dir / file).c_str()) != 0) written = fail(errno_text(errno));
  if (!written) {
    // A half-written LoRA is never left behind to be mistaken for one.
    ::unlink(part.c_str());
    return fail("keep the LoRA: " + written.message());
  }
  local_ai::download::Sha256 digest;
  digest.update(bytes);
  return TrainResult{file, bytes.size(), digest.hex()};
}

Result<TrainResult> local_lora_save(const shell::PathResolver& paths, const shell::Payload& payload) {
  const auto* raw = std::get_if<shell::RawPayload>(&payload);
  if (raw == nullptr) return fail("expected the LoRA's bytes");
  // The LoRA part is a view into the payload's bytes, not a copy, so the payload must stay alive
  // and unchanged until the save returns.
  QM_TRY(SaveBody body, split_save_body(raw->bytes));
  QM_TRY_VOID(check_save_header(body.header));
  QM_TRY_VOID(check_lora_file(body.lora));
  QM_TRY(auto dir, media_model_dir(paths, body.header.lora_id));
  return save_trained_lora(dir, body.header.file, body.lora);
}

}  // namespace qm::local_media::train
