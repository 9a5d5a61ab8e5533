// The decision model's Python server: started on the user's interpreter as a loopback HTTP server,
// kept running between requests while the interpreter and the model stay the same.
//
//   "tavik_python_decide" (task) -> tavik_python_decide(app, state, interpreter, run, request)
//   "tavik_python_stop"   (task) -> tavik_python_stop(state)
//   exit clean-up               -> stop_tavik_at_exit(state)
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"
#include "records/value.h"
#include "shell/app.h"
#include "tavik_python/tavik_python_state.h"

namespace qm::tavik_python {

inline constexpr const char* kTavikLogName = "tavik-python.log";

// What a request needs of the application, so it can run without the application handle.
struct TavikContext {
  std::function<bool(const std::string&)> known_interpreter;
  std::filesystem::path log_file;
  std::chrono::milliseconds start_budget = std::chrono::seconds(2700);
  std::chrono::milliseconds request_limit = std::chrono::seconds(600);
  std::chrono::milliseconds poll_interval{500};

  static TavikContext of(shell::App& app);
};

// 64 lowercase hexadecimal digits from 32 bytes of the system's random source.
std::string random_tavik_key();

// The log folder joined with "tavik-python.log"; the temporary folder when it cannot be resolved.
std::filesystem::path open_tavik_log(shell::App& app);

// The last `n` lines of the text file joined with "\n"; empty when it cannot be read.
std::string read_log_tail(const std::filesystem::path& path, size_t n);

// Blocking (run it on a worker thread): the server's "answers", or its whole reply.
Result<rec::Value> tavik_python_decide(TavikPythonState& state, const TavikContext& context,
                                       const std::string& interpreter, const std::string& run,
                                       const rec::Value& request);
Result<rec::Value> tavik_python_decide(shell::App& app, TavikPythonState& state, const std::string& interpreter,
                                       const std::string& run, const rec::Value& request);

// Blocking: waits for a running request, then stops the server if there is one.
void tavik_python_stop(TavikPythonState& state);

// Never waits: stops the server when the slot is free, otherwise kills the recorded process's tree.
void stop_tavik_at_exit(TavikPythonState& state);

}  // namespace qm::tavik_python
