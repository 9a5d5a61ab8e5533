// The command bridge on the native side: one POST of the "ipc" scheme is one call.
//
//   POST ipc://localhost/<command, percent-encoded>
//   Content-Type: application/json          -> the body is the arguments object ("" means {})
//   Content-Type: anything else             -> the body is raw bytes; the headers go with it
//
// The answer is 200 with JSON text (application/json) or with a prepared body of bytes, or 400 with
// the failure message as a JSON string. The Origin header, set by the engine and not by the page,
// names the calling document; only the application's own pages may call its own commands.
#include "core/log.h"
#include "core/panic.h"
#include "shell/app.h"
#include "shell/json_text.h"
#include "shell/origin.h"

namespace qm::shell {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

SchemeResponse to_response(const Reply& reply, std::string_view origin) {
  SchemeResponse response;
  switch (reply.kind) {
    case Reply::Kind::json:
      response.mime = "application/json";
      response.body = reply.body;
      break;
    case Reply::Kind::raw:
      response.mime = reply.mime.empty() ? "application/octet-stream" : reply.mime;
      response.body = reply.body;
      break;
    case Reply::Kind::error:
      response.status = 400;
      response.mime = "application/json";
      response.body = json_quote(reply.body);
      break;
  }
  response.headers.emplace_back("Access-Control-Allow-Origin", origin.empty() ? "*" : std::string(origin));
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

bool is_json_type(std::string_view type) {
  constexpr std::string_view kJson = "application/json";
  return type.size() >= kJson.size() && iequals(type.substr(0, kJson.size()), kJson) &&
         (type.size() == kJson.size() || type[kJson.size()] == ';' || type[kJson.size()] == ' ');
}

}  // namespace

void App::answer_ipc(SchemeRequest request, SchemeResponder responder) {
  const std::string origin(find_header(request.headers, "origin").value_or(""));

  if (request.method == "OPTIONS") {
    // The engine's preflight for a cross-origin POST with our content types and "x-" headers.
    SchemeResponse response;
    response.status = 204;
    response.headers.emplace_back("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
    response.headers.emplace_back("Access-Control-Allow-Methods", "POST, OPTIONS");
    response.headers.emplace_back(
        "Access-Control-Allow-Headers",
        std::string(find_header(request.headers, "access-control-request-headers").value_or("*")));
    response.headers.emplace_back("Access-Control-Max-Age", "600");
    responder.respond(std::move(response));
    return;
  }

  auto answer = [&](Reply reply) { responder.respond(to_response(reply, origin)); };
  if (request.method != "POST") return answer(Reply::error("commands are called with POST"));

  std::string name;
  std::string_view path = request.path();
  if (!percent_decode(path.substr(path.starts_with('/') ? 1 : 0), name) || name.empty())
    return answer(Reply::error("the call names no command"));

  Caller caller;
  caller.window_label = request.window_label;
  caller.origin = origin;
  caller.page_generation = request.page_generation;
  // The engine always names the caller of a POST to another scheme; a call it names no caller
  // for is nobody's.
  caller.own_page = is_own_document(context_, origin, request.page_origin);

  Payload payload;
  if (is_json_type(find_header(request.headers, "content-type").value_or(""))) {
    if (request.body.empty()) {
      payload = nlohmann::json::object();
    } else {
      auto parsed = parse_json(request.body);
      if (!parsed) return answer(Reply::error("invalid arguments for command " + name + ": " + parsed.message()));
      if (!parsed->is_object()) return answer(Reply::error("the arguments of command " + name + " must be a JSON object"));
      payload = std::move(*parsed);
    }
  } else {
    RawPayload raw;
    raw.bytes = std::move(request.body);
    raw.headers = std::move(request.headers);
    for (auto& [key, value] : raw.headers)
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    payload = std::move(raw);
  }

  // The responder lives in the resolver from here on: the call's one answer goes through it.
  auto shared = std::make_shared<SchemeResponder>(std::move(responder));
  Resolver resolver(this, name, [shared, origin](Reply reply) { shared->respond(to_response(reply, origin)); });
  Invoke call(*this, std::move(name), std::move(payload), std::move(caller), std::move(resolver));
  route_call(call);
}

void App::route_call(Invoke& call) {
  const std::string& name = call.name();
  auto refuse = [&](std::string message) { call.resolver().reject(std::move(message)); };

  if (name.starts_with(kPluginPrefix)) {
    std::string_view rest = std::string_view(name).substr(kPluginPrefix.size());
    size_t bar = rest.find('|');
    std::optional<CommandScopes> admitted;
    if (acl_) admitted = acl_(name, call.caller());
    if (!admitted) return refuse("Command " + name + " not allowed by ACL");
    call.set_scopes(std::move(*admitted));
    Plugin* target = bar == std::string_view::npos ? nullptr : route_target(rest.substr(0, bar));
    bool handled = false;
    if (target) {
      if (auto panic = guard_entry([&] { handled = target->handle(rest.substr(bar + 1), call); }))
        return refuse(panic->report());
    }
    if (!handled) refuse("Command " + name + " not found");
    return;
  }

  // The application's own commands carry no permissions of their own; they are for its own pages.
  if (!call.caller().own_page) {
    log::warn(kLogTarget, "refused command {} from origin {}", name, call.caller().origin);
    return refuse("Command " + name + " not allowed by ACL");
  }
  bool handled = false;
  if (command_handler_) {
    if (auto panic = guard_entry([&] { handled = command_handler_(call); })) return refuse(panic->report());
  }
  if (!handled) refuse("Command " + name + " not found");
}

}  // namespace qm::shell
