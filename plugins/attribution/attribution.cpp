/*
 * Answers the attribution plugin's two phone-only commands with a failure naming their platform.
 * make_plugin hands call to the fixed-reply plugin.
 */
#include "plugins/attribution/attribution.h"

#include "plugins/fixed_reply/fixed_reply.h"

namespace qm::plugins::attribution {

std::optional<Result<std::string>> call(std::string_view command) {
  if (command == "get_install_referrer") return Result<std::string>(fail("get_install_referrer is only available on Android"));
  if (command == "get_apple_attribution_token")
    return Result<std::string>(fail("get_apple_attribution_token is only available on iOS"));
  // An empty optional differs from a failure: it marks the command as not recognised.
  return std::nullopt;
}

std::unique_ptr<shell::Plugin> make_plugin() { return make_fixed_reply_plugin(std::string(kPluginName), call); }

}  // namespace qm::plugins::attribution
