/*
 * Separates a child's protocol output from whatever its libraries print, and makes a ggml abort
 * end in one plain line. The redirection works on descriptors, so it also catches output that does
 * not go through stdio.
 */
#include "local_ai/pool/child/protocol_stream.h"

#include <fcntl.h>
#include <ggml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/atomic_file.h"

namespace qm::local_ai::pool::child {

namespace {

// Holds the pointer and not a copy, so the text must stay valid until the process ends, as a
// literal does.
const char* g_abort_prefix = "";

void on_ggml_abort(const char* message) {
  std::string line = g_abort_prefix;
  line += message != nullptr ? message : "ggml aborted";
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line += '\n';
  write_stderr(line);
  ::_exit(1);
}

}  // namespace

Result<int> take_protocol_stdout() {
  // Text still in the buffer would otherwise come out on standard error after the switch.
  std::fflush(stdout);
  // The lower bound of 3 keeps the copy off the standard descriptors, and close-on-exec keeps it
  // out of programs started from here.
  const int protocol = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol < 0) return fail(std::string("cannot keep standard output: ") + std::strerror(errno));
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    // Kept because close may overwrite errno.
    const int saved = errno;
    ::close(protocol);
    return fail(std::string("cannot redirect standard output: ") + std::strerror(saved));
  }
  // Library lines printed through stdio now land on standard error; line buffering keeps them in
  // step with our own diagnostics there.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return protocol;
}

bool write_all(int fd, std::string_view bytes) { return write_fully(fd, bytes).ok(); }

void write_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

void end_process_on_ggml_abort(const char* prefix) {
  g_abort_prefix = prefix;
  ggml_set_abort_callback(on_ggml_abort);
}

}  // namespace qm::local_ai::pool::child
