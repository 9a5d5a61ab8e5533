// Runs the reference tokenizer library (its Node binding, pinned in tests/clients) on a job and reads
// its answer; see oracle.cjs for the jobs it takes.
#pragma once

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace qm::hf_tokenizer::oracle {

// False when the pinned packages are not installed (scripts/bootstrap runs npm ci in tests/clients).
bool installed();
Result<nlohmann::json> run(const nlohmann::json& job);

}  // namespace qm::hf_tokenizer::oracle
