// A file descriptor that closes itself. Every descriptor this module opens is close-on-exec, so a
// helper never inherits our sockets, pipes or files by accident.
#pragma once

#include "core/unique_fd.h"

namespace qm::job_process {

using UniqueFd = qm::UniqueFd;

}  // namespace qm::job_process
