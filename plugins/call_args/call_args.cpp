/*
 * Turns the JSON a page sends with a plugin call into checked C++ values. A command takes its
 * arguments object from call_args and passes it to the readers, which check a member's JSON type
 * before converting it, so a wrong type becomes a failure message and not an exception. The header
 * checks guard what goes into outgoing requests, and the answer overloads send a result or its
 * failure message back through the resolver. Nothing is kept between calls.
 */
#include "plugins/call_args/call_args.h"

#include <algorithm>
#include <cctype>

#include "shell/json_text.h"
#include "shell/scheme.h"
#include "shell/types.h"

namespace qm::plugins {

namespace {

// Finds a required member; an explicit null counts as missing. The pointer leads into `args`, so
// it is good only while that object lives unchanged.
Result<const nlohmann::json*> member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return fail("the arguments must be an object");
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return fail("missing argument `" + std::string(key) + "`");
  return &*it;
}

// The member, or null when it is absent or null.
Result<const nlohmann::json*> optional_member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return fail("the arguments must be an object");
  auto it = args.find(std::string(key));
  // The cast makes this a success holding a null pointer, which callers must test before use; a
  // failure is kept for arguments that are no object.
  if (it == args.end() || it->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  return &*it;
}

}  // namespace

Result<nlohmann::json> call_args(const shell::Invoke& call) {
  if (const auto* args = call.args()) {
    // A JSON null payload means no arguments, so commands without any need not send an object.
    if (args->is_null()) return nlohmann::json::object();
    if (!args->is_object()) return fail("the arguments must be an object");
    return *args;
  }
  const auto* raw = call.raw();
  auto header = raw ? shell::find_header(raw->headers, "x-qm-args") : std::nullopt;
  if (!header) return nlohmann::json::object();
  // Decoding comes before parsing: "%7B%22rid%22%3A7%7D" becomes {"rid":7}. Bad escapes, bad JSON
  // and JSON that is no object all give the same message.
  std::string text;
  if (!shell::percent_decode(*header, text)) return fail("invalid x-qm-args header");
  auto parsed = shell::parse_json(text);
  if (!parsed || !parsed->is_object()) return fail("invalid x-qm-args header");
  return std::move(*parsed);
}

Result<shell::ResourceId> rid_arg(const nlohmann::json& args) {
  auto at = args.find("rid");
  // The type is tested before get, and the range before the narrowing cast: 4294967295 passes,
  // while 4294967296 is refused and so cannot wrap to handle 0. Arguments that are no object find
  // nothing and fail here too.
  if (at == args.end() || !at->is_number_unsigned() || at->get<uint64_t>() > UINT32_MAX)
    return fail("missing or invalid rid");
  return static_cast<shell::ResourceId>(at->get<uint64_t>());
}

Result<std::string> string_arg(const nlohmann::json& args, std::string_view key) {
  QM_TRY(auto* v, member(args, key));
  if (!v->is_string()) return fail("argument `" + std::string(key) + "` must be a string");
  return v->get<std::string>();
}

Result<std::optional<std::string>> optional_string_arg(const nlohmann::json& args, std::string_view key) {
  QM_TRY(auto* v, optional_member(args, key));
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return fail("argument `" + std::string(key) + "` must be a string");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<uint64_t>> optional_u64_arg(const nlohmann::json& args, std::string_view key) {
  QM_TRY(auto* v, optional_member(args, key));
  if (!v) return std::optional<uint64_t>();
  // Parsed JSON stores whole numbers from 0 up as unsigned, so -1, 1.5 and "1" are all refused
  // here.
  if (!v->is_number_unsigned()) return fail("argument `" + std::string(key) + "` must be a whole number of at least 0");
  return std::optional<uint64_t>(v->get<uint64_t>());
}

Result<nlohmann::json> optional_object_arg(const nlohmann::json& args, std::string_view key) {
  QM_TRY(auto* v, optional_member(args, key));
  if (!v) return nlohmann::json::object();
  if (!v->is_object()) return fail("argument `" + std::string(key) + "` must be an object");
  return *v;
}

Result<nlohmann::json> optional_list_arg(const nlohmann::json& args, std::string_view key) {
  QM_TRY(auto* v, optional_member(args, key));
  if (!v) return nlohmann::json::array();
  if (!v->is_array()) return fail("argument `" + std::string(key) + "` must be a list");
  return *v;
}

Result<uint64_t> u64_arg(const nlohmann::json& args, std::string_view key) {
  QM_TRY(auto* v, member(args, key));
  if (!v->is_number_unsigned()) return fail("argument `" + std::string(key) + "` must be a whole number of at least 0");
  return v->get<uint64_t>();
}

Result<int64_t> i64_arg(const nlohmann::json& args, std::string_view key) {
  QM_TRY(auto* v, member(args, key));
  // The parser stores 5 as unsigned and -5 as signed, so both kinds are accepted. The unsigned one
  // needs the limit check: 9223372036854775808 is one above INT64_MAX and would turn negative in
  // the cast.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return fail("argument `" + std::string(key) + "` is too large");
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  if (!v->is_number_integer()) return fail("argument `" + std::string(key) + "` must be a whole number");
  return v->get<int64_t>();
}

// Unlike the other readers, this one takes an explicit null as a value; only an absent key is
// missing.
Result<nlohmann::json> any_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return fail("the arguments must be an object");
  auto it = args.find(std::string(key));
  if (it == args.end()) return fail("missing argument `" + std::string(key) + "`");
  return *it;
}

Result<bool> bool_arg(const nlohmann::json& args, std::string_view key, bool fallback) {
  QM_TRY(auto* v, optional_member(args, key));
  if (!v) return fallback;
  // Numbers and strings are not converted: 0 and "false" are refused, and do not fall back either.
  if (!v->is_boolean()) return fail("argument `" + std::string(key) + "` must be true or false");
  return v->get<bool>();
}

bool is_token(std::string_view text) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    // The cast matters because isalnum is undefined for negative values, which bytes above 127
    // become where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) || kSpecials.find(c) != std::string_view::npos;
  });
}

// An empty value passes, as do tabs and bytes above 127.
bool is_header_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Stops at the first bad pair or the first failure from `add`. Pairs before it have already been
// handed over, so a caller must drop what it collected when this fails.
Status read_headers(const nlohmann::json& headers,
                    const std::function<Status(const std::string& name, const std::string& value)>& add) {
  auto one = [&](const nlohmann::json& name, const nlohmann::json& value) -> Status {
    if (!name.is_string() || !value.is_string()) return fail("invalid header");
    const auto& n = name.get_ref<const std::string&>();
    const auto& v = value.get_ref<const std::string&>();
    // The name is cut to 64 bytes because a refused one can be of any length; the value is never
    // put in a message.
    if (!is_token(n)) return fail("invalid header name: " + n.substr(0, 64));
    if (!is_header_value(v)) return fail("invalid header value for " + n);
    return add(n, v);
  };
  if (headers.is_null()) return ok();
  // The list form keeps the page's order and allows a name twice, which the object form cannot
  // express.
  if (headers.is_array()) {
    for (const auto& pair : headers) {
      if (!pair.is_array() || pair.size() != 2) return fail("invalid header");
      QM_TRY_VOID(one(pair[0], pair[1]));
    }
    return ok();
  }
  if (!headers.is_object()) return fail("invalid headers");
  // The key is wrapped as a JSON string so that both forms go through the same checks.
  for (const auto& [name, value] : headers.items()) QM_TRY_VOID(one(nlohmann::json(name), value));
  return ok();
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

// For commands with no value to return: success reaches the page as null.
void answer(shell::Resolver& resolver, const Status& status) {
  if (status) {
    resolver.resolve_null();
  } else {
    resolver.reject(status.message());
  }
}

}  // namespace qm::plugins
