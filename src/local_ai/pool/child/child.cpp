/*
 * Sets up the coordinator child's protocol output and abort handling, then serves standard input
 * and returns the result as the exit code.
 */
#include "local_ai/pool/child/child.h"

#include <unistd.h>

#include "local_ai/pool/child/coordinator.h"
#include "local_ai/pool/child/protocol_stream.h"

namespace qm::local_ai::pool::child {

int run_coordinator(const std::vector<std::string>&) {
  auto protocol = take_protocol_stdout();
  if (!protocol) {
    // There is no protocol output to answer on, so the failure goes to standard error.
    write_stderr("rpc coordinator: " + protocol.error().message + "\n");
    return 1;
  }
  end_process_on_ggml_abort("rpc coordinator: ");
  return serve_coordinator(STDIN_FILENO, *protocol);
}

}  // namespace qm::local_ai::pool::child
