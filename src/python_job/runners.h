// The compiled-in table of Python job runners: which script runs which model, the inputs it takes
// with their largest sizes, the file it leaves behind and how long it may take.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm::python_job {

struct InputSpec {
  std::string name;
  std::uint64_t max_bytes = 0;
};

struct RunnerSpec {
  std::string script_file;
  std::string_view script;
  std::string key;
  std::string model_id;
  std::vector<InputSpec> required_inputs;
  std::vector<InputSpec> optional_inputs;
  std::string output_file;
  std::uint64_t max_output_bytes = 0;
  std::chrono::seconds time_limit{0};
};

using RunnerTable = std::span<const RunnerSpec>;

// The sixteen runners of this build, in table order.
RunnerTable builtin_runners();

// The runner of `key`, or "<key> is not a Python job the app runs".
Result<RunnerSpec> find_runner(std::string_view key, RunnerTable table = builtin_runners());

// The input of that name among the required, then the optional inputs.
std::optional<InputSpec> find_input_spec(const RunnerSpec& runner, std::string_view name);

}  // namespace qm::python_job
