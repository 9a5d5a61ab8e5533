#include "plugins/call_args/call_args.h"

#include "shell/json_text.h"
#include "shell/scheme.h"
#include "shell/types.h"

namespace qm::plugins {

namespace {

Result<const nlohmann::json*> member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return fail("the arguments must be an object");
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return fail("missing argument `" + std::string(key) + "`");
  return &*it;
}

}  // namespace

Result<nlohmann::json> call_args(const shell::Invoke& call) {
  if (const auto* args = call.args()) {
    if (args->is_null()) return nlohmann::json::object();
    if (!args->is_object()) return fail("the arguments must be an object");
    return *args;
  }
  const auto* raw = call.raw();
  auto header = raw ? shell::find_header(raw->headers, "x-qm-args") : std::nullopt;
  if (!header) return nlohmann::json::object();
  std::string text;
  if (!shell::percent_decode(*header, text)) return fail("invalid x-qm-args header");
  auto parsed = shell::parse_json(text);
  if (!parsed || !parsed->is_object()) return fail("invalid x-qm-args header");
  return std::move(*parsed);
}

Result<shell::ResourceId> rid_arg(const nlohmann::json& args) {
  auto at = args.find("rid");
  if (at == args.end() || !at->is_number_unsigned() || at->get<uint64_t>() > UINT32_MAX)
    return fail("missing or invalid rid");
  return static_cast<shell::ResourceId>(at->get<uint64_t>());
}

Result<std::string> string_arg(const nlohmann::json& args, std::string_view key) {
  QM_TRY(auto* v, member(args, key));
  if (!v->is_string()) return fail("argument `" + std::string(key) + "` must be a string");
  return v->get<std::string>();
}

std::optional<std::string> optional_string_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<uint64_t> u64_arg(const nlohmann::json& args, std::string_view key) {
  QM_TRY(auto* v, member(args, key));
  if (!v->is_number_unsigned()) return fail("argument `" + std::string(key) + "` must be a whole number of at least 0");
  return v->get<uint64_t>();
}

Result<int64_t> i64_arg(const nlohmann::json& args, std::string_view key) {
  QM_TRY(auto* v, member(args, key));
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return fail("argument `" + std::string(key) + "` is too large");
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  if (!v->is_number_integer()) return fail("argument `" + std::string(key) + "` must be a whole number");
  return v->get<int64_t>();
}

Result<nlohmann::json> any_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return fail("the arguments must be an object");
  auto it = args.find(std::string(key));
  if (it == args.end()) return fail("missing argument `" + std::string(key) + "`");
  return *it;
}

Result<bool> bool_arg(const nlohmann::json& args, std::string_view key, bool fallback) {
  if (!args.is_object()) return fail("the arguments must be an object");
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return fail("argument `" + std::string(key) + "` must be true or false");
  return it->get<bool>();
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void answer(shell::Resolver& resolver, const Result<nlohmann::json>& result) {
  if (result) {
    resolver.resolve_json(json_text(*result));
  } else {
    resolver.reject(result.message());
  }
}

void answer(shell::Resolver& resolver, const Status& status) {
  if (status) {
    resolver.resolve_null();
  } else {
    resolver.reject(status.message());
  }
}

}  // namespace qm::plugins
