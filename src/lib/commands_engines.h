// Bodies of the in-process engine rows: speech recognition and synthesis, image generation, image to
// 3D, text recognition and decision scoring, and
// the download, ready, unload and delete commands every engine offers alike.
#pragma once

#include "core/result.h"
#include "shell/types.h"

namespace qm::lib {

// Declares the handlers that connect one page request to one engine action. Each takes the
// request's Call by reference and answers a Result, so a handler either yields a Reply or passes
// an error back to its caller. Call is only named here, which is enough for references and keeps
// the dispatcher's header out of files that need just these declarations; a source file that uses
// its members has to include that header itself.
class Call;

Result<shell::Reply> local_ai_unload_command(Call& c);
Result<shell::Reply> local_ai_decide_command(Call& c);

Result<shell::Reply> local_stt_transcribe_command(Call& c);
Result<shell::Reply> local_stt_download_file_command(Call& c);
Result<shell::Reply> local_stt_model_ready_command(Call& c);
Result<shell::Reply> local_stt_unload_command(Call& c);
Result<shell::Reply> local_stt_delete_model_command(Call& c);

Result<shell::Reply> local_tts_speak_command(Call& c);
Result<shell::Reply> local_tts_download_file_command(Call& c);
Result<shell::Reply> local_tts_model_ready_command(Call& c);
Result<shell::Reply> local_tts_unload_command(Call& c);
Result<shell::Reply> local_tts_delete_model_command(Call& c);

Result<shell::Reply> local_image_generate_command(Call& c);
Result<shell::Reply> local_image_download_file_command(Call& c);
Result<shell::Reply> local_image_model_ready_command(Call& c);
Result<shell::Reply> local_image_unload_command(Call& c);
Result<shell::Reply> local_image_delete_model_command(Call& c);

// This group alone has a supported query and a cancel row beside generate, download, ready, unload
// and delete; no other engine group here declares a cancel.
Result<shell::Reply> local_mesh_supported_command(Call& c);
Result<shell::Reply> local_mesh_model_ready_command(Call& c);
Result<shell::Reply> local_mesh_download_file_command(Call& c);
Result<shell::Reply> local_mesh_generate_command(Call& c);
Result<shell::Reply> local_mesh_cancel_command(Call& c);
Result<shell::Reply> local_mesh_unload_command(Call& c);
Result<shell::Reply> local_mesh_delete_model_command(Call& c);

Result<shell::Reply> local_ocr_recognize_command(Call& c);
Result<shell::Reply> local_ocr_download_file_command(Call& c);
Result<shell::Reply> local_ocr_model_ready_command(Call& c);
Result<shell::Reply> local_ocr_unload_command(Call& c);
Result<shell::Reply> local_ocr_delete_model_command(Call& c);

}  // namespace qm::lib
