/*
 * Answers the three share commands with fixed replies, without keeping any state; the strings are
 * JSON text, so "false" and "null" stand for values, and another command yields nothing.
 */
#include "plugins/vivozoz_share/vivozoz_share.h"

#include "plugins/fixed_reply/fixed_reply.h"

namespace qm::plugins::vivozoz_share {

std::optional<Result<std::string>> call(std::string_view command) {
  if (command == "can_share") return Result<std::string>(std::string("false"));
  if (command == "share") return Result<std::string>(fail("not supported on this platform"));
  if (command == "cleanup") return Result<std::string>(std::string("null"));
  return std::nullopt;
}

std::unique_ptr<shell::Plugin> make_plugin() { return make_fixed_reply_plugin(std::string(kPluginName), call); }

}  // namespace qm::plugins::vivozoz_share
