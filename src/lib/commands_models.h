// Bodies of the model store and hardware rows: the machine's report, one model's facts and plan,
// the installed text models, their delete, and the decision model's presence check.
#pragma once

#include "core/result.h"
#include "shell/types.h"

namespace qm::lib {

class Call;

Result<shell::Reply> local_ai_hardware_command(Call& c);
Result<shell::Reply> local_ai_model_info_command(Call& c);
Result<shell::Reply> local_ai_tavik_ready_command(Call& c);
// Splits a downloaded decision model into its plain model file and its pointer-head file.
Result<shell::Reply> local_ai_tavik_prepare_command(Call& c);
Result<shell::Reply> local_ai_list_models_command(Call& c);
Result<shell::Reply> local_ai_delete_model_command(Call& c);

}  // namespace qm::lib
