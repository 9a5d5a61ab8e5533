// The arguments of a plugin call as one JSON object, whichever way the page sent them: the JSON
// payload itself, or, for a command that takes bytes as the raw payload, the percent-encoded JSON
// text of the request header "x-qm-args".
#pragma once

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "shell/invoke.h"
#include "shell/resources.h"

namespace qm::plugins {

// An empty object when a raw call carries no arguments header.
Result<nlohmann::json> call_args(const shell::Invoke& call);

// The handle id under "rid".
Result<shell::ResourceId> rid_arg(const nlohmann::json& args);

}  // namespace qm::plugins
