// Reading a plugin call's arguments: one JSON object with camelCase keys, or, for a call that
// carries bytes, the raw body with the other arguments as percent-encoded JSON in "x-qm-args".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/invoke.h"
#include "shell/resources.h"

namespace qm::plugins {

// The arguments object of the call: the JSON payload, or the "x-qm-args" header of a raw one
// (an empty object when it has none).
Result<nlohmann::json> call_args(const shell::Invoke& call);

// The handle id under "rid".
Result<shell::ResourceId> rid_arg(const nlohmann::json& args);

// Members of an arguments object; the message names the key ("missing argument `path`",
// "argument `rid` must be a number").
Result<std::string> string_arg(const nlohmann::json& args, std::string_view key);
std::optional<std::string> optional_string_arg(const nlohmann::json& args, std::string_view key);
Result<uint64_t> u64_arg(const nlohmann::json& args, std::string_view key);
Result<int64_t> i64_arg(const nlohmann::json& args, std::string_view key);
Result<nlohmann::json> any_arg(const nlohmann::json& args, std::string_view key);
// Null/absent gives `fallback`.
Result<bool> bool_arg(const nlohmann::json& args, std::string_view key, bool fallback);

// JSON text of a value as the page receives it (invalid UTF-8 replaced, never thrown).
std::string json_text(const nlohmann::json& value);

// Answers a Result<nlohmann::json>: the value as JSON, or the failure message.
void answer(shell::Resolver& resolver, const Result<nlohmann::json>& result);
void answer(shell::Resolver& resolver, const Status& status);

}  // namespace qm::plugins
