// Bodies of the round-trip rows: a file sent to another application for editing and taken back,
// the applications that can edit it, the AI's consented read of a file on the computer, and the
// Python interpreters and models that outside work runs with, and Blender.
#pragma once

#include "core/result.h"
#include "shell/types.h"

namespace qm::lib {

class Call;

Result<shell::Reply> round_trip_available_command(Call& c);
Result<shell::Reply> round_trip_find_apps_command(Call& c);
Result<shell::Reply> round_trip_check_app_command(Call& c);
Result<shell::Reply> round_trip_pick_app_command(Call& c);
Result<shell::Reply> round_trip_begin_command(Call& c);
Result<shell::Reply> round_trip_open_command(Call& c);
Result<shell::Reply> round_trip_scan_command(Call& c);
Result<shell::Reply> round_trip_read_command(Call& c);
Result<shell::Reply> round_trip_end_command(Call& c);
Result<shell::Reply> ai_read_file_command(Call& c);

// The user's Python interpreters: found, added with a folder picker, removed.
Result<shell::Reply> python_scan_command(Call& c);
Result<shell::Reply> python_add_command(Call& c);
Result<shell::Reply> python_remove_command(Call& c);

// Models of the Python jobs: their files, downloads and cancel.
Result<shell::Reply> python_model_info_command(Call& c);
Result<shell::Reply> python_model_download_command(Call& c);
Result<shell::Reply> python_model_cancel_download_command(Call& c);

// Python model jobs: run one, cancel it, delete a model when no job runs.
Result<shell::Reply> python_model_delete_command(Call& c);
Result<shell::Reply> python_job_run_command(Call& c);
Result<shell::Reply> python_job_cancel_command(Call& c);

// The decision model on the user's Python: one decision through its loopback server, and stop.
Result<shell::Reply> tavik_python_decide_command(Call& c);
Result<shell::Reply> tavik_python_stop_command(Call& c);

// Blender: found, converting scenes to GLB, opening a page scene.
Result<shell::Reply> blender_info_command(Call& c);
Result<shell::Reply> blender_convert_command(Call& c);
Result<shell::Reply> blender_open_command(Call& c);

}  // namespace qm::lib
