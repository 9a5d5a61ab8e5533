#include "plugins/call_args/call_args.h"

#include <cstdint>

#include "shell/scheme.h"

namespace qm::plugins {

Result<nlohmann::json> call_args(const shell::Invoke& call) {
  if (const nlohmann::json* args = call.args()) return *args;
  auto header = shell::find_header(call.raw()->headers, "x-qm-args");
  if (!header) return nlohmann::json::object();
  std::string decoded;
  if (!shell::percent_decode(*header, decoded)) return fail("invalid x-qm-args header");
  nlohmann::json parsed = nlohmann::json::parse(decoded, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return fail("invalid x-qm-args header");
  return parsed;
}

Result<shell::ResourceId> rid_arg(const nlohmann::json& args) {
  auto at = args.find("rid");
  if (at == args.end() || !at->is_number_unsigned() || at->get<uint64_t>() > UINT32_MAX)
    return fail("missing or invalid rid");
  return static_cast<shell::ResourceId>(at->get<uint64_t>());
}

}  // namespace qm::plugins
