// Bodies of the media helper rows: which helpers are installed, their model files and word lists
// (ready, download, delete), picture, video, 3D and sound jobs, cancelling a helper job, and LoRA
// training and files.
#pragma once

#include "core/result.h"
#include "shell/types.h"

namespace qm::lib {

class Call;

Result<shell::Reply> local_media_supported_command(Call& c);
Result<shell::Reply> local_media_download_file_command(Call& c);
Result<shell::Reply> local_media_model_ready_command(Call& c);
Result<shell::Reply> local_media_word_lists_command(Call& c);
Result<shell::Reply> local_media_download_word_list_command(Call& c);
Result<shell::Reply> local_media_delete_model_command(Call& c);
Result<shell::Reply> local_media_cancel_command(Call& c);
Result<shell::Reply> local_media_delete_files_command(Call& c);
// One picture or short video from the image helper; the reply is the file's bytes.
Result<shell::Reply> local_media_generate_command(Call& c);
// A 3D model from the 3D helper, or a sound from the audio helpers; the reply is the file's bytes.
Result<shell::Reply> local_media_mesh_generate_command(Call& c);
Result<shell::Reply> local_media_audio_generate_command(Call& c);
// LoRA training: what this machine can train, cancel, the training itself, and keeping an uploaded
// LoRA file.
Result<shell::Reply> local_lora_train_supported_command(Call& c);
Result<shell::Reply> local_lora_train_cancel_command(Call& c);
Result<shell::Reply> local_lora_train_command(Call& c);
Result<shell::Reply> local_lora_save_command(Call& c);

}  // namespace qm::lib
