// The desktop application with a page that reports the files it receives: those it takes at start
// and those later launches hand over. Each report is a line "REPORT <json>" on standard output.
// Everything else is the application's own start.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/desktop.h"
#include "lib/dispatcher.h"

namespace {

bool probe(qm::shell::Invoke& call) {
  if (call.name() != "probe_report") return qm::lib::dispatch(call);
  const std::string line = "REPORT " + call.args()->dump() + "\n";
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
  call.resolver().resolve_null();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qm::lib::DesktopOptions options;
  options.commands = probe;
  options.assets = std::make_shared<qm::shell::DirectoryAssetSource>(QM_SETUP_PAGES);
  int code = qm::lib::start_desktop(std::vector<std::string>(argv, argv + argc), options);
  std::fflush(stdout);
  std::_Exit(code);
}
