// The child modes' standard output carries protocol lines only. ggml and llama.cpp print to the
// process's stdout in places (the RPC server's banner and per-connection lines, abort messages), so
// before any library runs the protocol takes a private copy of the original stdout and file
// descriptor 1 is pointed at standard error: whatever a library prints lands there instead.
#pragma once

#include <string_view>

#include "core/result.h"

namespace qm::local_ai::pool::child {

// Returns a descriptor of the original standard output and points descriptor 1 at standard error.
Result<int> take_protocol_stdout();

// Writes every byte, repeating interrupted and partial writes; false when the write fails.
bool write_all(int fd, std::string_view bytes);

// Writes a text to standard error, ignoring failures (the child modes' diagnostics).
void write_stderr(std::string_view text);

// Installs ggml's abort hook: the message goes to standard error after `prefix`, and the process
// ends with code 1 at once (no backtrace through a debugger, no core file). ggml aborts when an RPC
// peer goes away or answers nonsense; the child process is the boundary of that crash.
void end_process_on_ggml_abort(const char* prefix);

}  // namespace qm::local_ai::pool::child
