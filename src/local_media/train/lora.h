// LoRA files: the checks of a training request (training itself is not part of this build), and
// keeping a LoRA the page obtained elsewhere among the models the user added, after checking that it
// is a safetensors file with LoRA tensors.
//
// The body of "local_lora_save" is a 4-byte big-endian header length N (at most 4096), N bytes of a
// JSON SaveHeader, then the LoRA file's bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "local_media/records.h"
#include "local_media/train/lora_train_state.h"
#include "shell/paths.h"
#include "shell/types.h"

namespace qm::local_media::train {

inline constexpr uint32_t kMaxSaveHeaderBytes = 4096;
inline constexpr uint64_t kMaxLoraBytes = uint64_t{1} << 30;
inline constexpr uint64_t kMaxSafetensorsHeaderBytes = 100 * 1024 * 1024;
inline constexpr size_t kMaxTriggerChars = 40;

// What a training request meets with on a build without a training helper. The page knows this
// text as it stands (it names the one platform a training helper was made for), so it is kept.
inline constexpr std::string_view kTrainingNotIncluded = "training on this Mac isn't included in this build";

// The request's checks in order; the first fault is the message.
Status check_train_request(const TrainRequest& request);

// "local_lora_train" (task, on a blocking worker): the checks, then kTrainingNotIncluded.
Result<TrainResult> local_lora_train(const TrainRequest& request);

// The machine's physical memory in whole GiB, rounded down.
uint64_t total_memory_gib();

// "local_lora_train_supported" (inline): no training helper; the machine's memory.
TrainSupport local_lora_train_supported();

// Stops the training helper's process tree when one runs. Also the exit clean-up's step for
// training: it reads only the process id.
void stop_lora_training(const LoraTrainState& state);

// "local_lora_train_cancel" (inline): sets the cancel flag and stops the training helper.
void local_lora_train_cancel(LoraTrainState& state);

struct SaveBody {
  SaveHeader header;
  std::string_view lora;  // points into the body
};

// Splits the upload: "empty LoRA", "bad LoRA request", "bad LoRA request: <reader's message>".
Result<SaveBody> split_save_body(std::string_view body);

// "loraId" names a model the user added and "file" a ".safetensors" file name.
Status check_save_header(const SaveHeader& header);

// 8 bytes to 1 GiB, a safetensors header that is a JSON object, and a tensor whose name holds "lora".
Status check_lora_file(std::string_view bytes);

// Writes the bytes to a temporary "<file>.part-XXXXXX" of its own in `dir` (made with its parents)
// and renames it to `file`.
Result<TrainResult> save_trained_lora(const std::filesystem::path& dir, const std::string& file,
                                      std::string_view bytes);

// "local_lora_save" (task): the whole upload checked before anything is written.
Result<TrainResult> local_lora_save(const shell::PathResolver& paths, const shell::Payload& payload);

}  // namespace qm::local_media::train
