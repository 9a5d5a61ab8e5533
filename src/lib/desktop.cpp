#include <cstdio>

#include "core/panic.h"
#include "lib/config_thread.h"
#include "lib/entry.h"

namespace qm::lib {

int run_desktop(const std::vector<std::string>&) {
  install_terminate_report();
  // The desktop shell arrives with its own module; until then the start stops here.
  std::fputs("fatal: error while running the application: the desktop shell is not available yet\n", stderr);
  return 1;
}

}  // namespace qm::lib
