// Reading a plugin call's arguments: one JSON object with camelCase keys, or, for a call that
// carries bytes, the raw body with the other arguments as percent-encoded JSON in "x-qm-args".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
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
// "argument `title` must be a string"). A page may hand any JSON for any member: every reader
// of page input goes through these, never through a bare get<>() that would throw.
Result<std::string> string_arg(const nlohmann::json& args, std::string_view key);
// The optional ones: absent or null give nothing; a value of another type is refused.
Result<std::optional<std::string>> optional_string_arg(const nlohmann::json& args, std::string_view key);
Result<std::optional<uint64_t>> optional_u64_arg(const nlohmann::json& args, std::string_view key);
// An object member (absent or null: an empty object).
Result<nlohmann::json> optional_object_arg(const nlohmann::json& args, std::string_view key);
// A list member (absent or null: an empty list).
Result<nlohmann::json> optional_list_arg(const nlohmann::json& args, std::string_view key);
Result<uint64_t> u64_arg(const nlohmann::json& args, std::string_view key);
Result<int64_t> i64_arg(const nlohmann::json& args, std::string_view key);
Result<nlohmann::json> any_arg(const nlohmann::json& args, std::string_view key);
// Null/absent gives `fallback`.
Result<bool> bool_arg(const nlohmann::json& args, std::string_view key, bool fallback);

// Request headers the page sets travel as lines of their own: a name is a token ("Content-Type",
// never a space, colon, CR or LF) and a value holds no CR, LF or NUL, so no header can begin
// another line of the request.
bool is_token(std::string_view text);
bool is_header_value(std::string_view text);
// Request headers given as [[name, value], ...] or {name: value} (null: none), each pair checked
// as above and then handed to `add`, in order.
Status read_headers(const nlohmann::json& headers,
                    const std::function<Status(const std::string& name, const std::string& value)>& add);

// JSON text of a value as the page receives it (invalid UTF-8 replaced, never thrown).
std::string json_text(const nlohmann::json& value);

// Answers a Result<nlohmann::json>: the value as JSON, or the failure message.
void answer(shell::Resolver& resolver, const Result<nlohmann::json>& result);
void answer(shell::Resolver& resolver, const Status& status);

}  // namespace qm::plugins
