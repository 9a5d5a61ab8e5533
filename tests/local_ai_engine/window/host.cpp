// The desktop application serving the generation probe page; everything else is the application's
// own start and dispatcher. The page's report comes out on standard output as one "REPORT " line.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/desktop.h"
#include "lib/dispatcher.h"

namespace {

bool handle(qm::shell::Invoke& call) {
  if (call.name() == "probe_report") {
    const std::string line = "REPORT " + call.args()->dump() + "\n";
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
    call.resolver().resolve_null();
    return true;
  }
  return qm::lib::dispatch(call);
}

}  // namespace

int main(int argc, char** argv) {
  qm::lib::DesktopOptions options;
  options.commands = handle;
  options.assets = std::make_shared<qm::shell::DirectoryAssetSource>(QM_GENERATION_PAGES);
  int code = qm::lib::start_desktop(std::vector<std::string>(argv, argv + argc), options);
  std::fflush(stdout);
  std::_Exit(code);
}
