#include <cstdio>
#include <cstdlib>

#include "lib/desktop.h"
#include "lib/entry.h"

namespace qm::lib {

int run_desktop(const std::vector<std::string>& args) {
  int code = start_desktop(args);
  std::fflush(stdout);
  std::fflush(stderr);
  // Task threads are not joined: the exit clean-up has stopped what must not outlive the process.
  std::_Exit(code);
}

}  // namespace qm::lib
