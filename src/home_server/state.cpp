/*
 * Settles what the home server falls back on: logind's sleep inhibitor when the options bring
 * none, and the shared runtime unless they name one.
 */
#include "home_server/home_server_state.h"

#include "net_runtime/runtime.h"

namespace qm::home_server {

HomeServerState::HomeServerState(HomeServerOptions options) : options_(std::move(options)) {
  if (!options_.inhibitor) options_.inhibitor = logind_sleep_inhibitor();
}

net::Runtime& HomeServerState::runtime() const {
  return options_.runtime ? *options_.runtime : net::Runtime::shared();
}

}  // namespace qm::home_server
