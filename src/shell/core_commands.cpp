/*
 * Matches a page's command to its registered handler and settles the call with the handler's JSON
 * or its error text. CommandGroup::handle looks the name up, gives the handler an arguments object
 * and passes the Result on to the call's resolver. Handlers pick their arguments with the readers
 * below, which share one lookup that takes null for absent, and which report a bad argument as a
 * failed Result or through a Status. A group has to add its handlers before a command can be found
 * in it.
 */
#include "shell/core_commands.h"

#include <cmath>

#include "shell/app.h"

namespace qm::shell::core {

// False means the name is not in this group and the call is still unanswered; true means it was
// answered here, by a rejection too.
bool CommandGroup::handle(std::string_view command, Invoke& call) {
  auto it = handlers_.find(command);
  if (it == handlers_.end()) return false;
  static const nlohmann::json kNoArgs = nlohmann::json::object();
  const nlohmann::json* args = call.args();
  if (!args) {
    call.resolver().reject("the arguments of " + std::string(command) + " must be a JSON object");
    return true;
  }
  // JSON that is not an object, such as a list, reaches the handler as {}, so handlers can look
  // members up without checking.
  Result<nlohmann::json> answer = it->second(call, args->is_object() ? *args : kNoArgs);
  if (!answer) {
    call.resolver().reject(answer.message());
  } else {
    call.resolver().resolve_json(answer->dump());
  }
  return true;
}

void CommandGroup::add_unsupported(std::initializer_list<const char*> commands) {
  for (const char* command : commands)
    add(command, [](Invoke&, const nlohmann::json&) -> Result<nlohmann::json> {
      return fail(std::string(kNotOnThisPlatform));
    });
}

std::vector<std::unique_ptr<Plugin>> make_command_groups() {
  std::vector<std::unique_ptr<Plugin>> groups;
  groups.push_back(make_window_commands());
  groups.push_back(make_menu_commands());
  groups.push_back(make_tray_commands());
  groups.push_back(make_path_commands());
  groups.push_back(make_app_commands());
  groups.push_back(make_event_commands());
  groups.push_back(make_webview_commands());
  groups.push_back(make_resources_commands());
  return groups;
}

namespace {
const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}
}  // namespace

Result<std::string> text_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = member(args, key);
  if (!v) return fail("missing argument " + std::string(key));
  if (!v->is_string()) return fail("argument " + std::string(key) + " must be a text");
  return v->get<std::string>();
}

// Nothing comes back both for an absent text and for one of the wrong type, so callers start error
// as ok and check it after their reads.
std::optional<std::string> optional_text_arg(const nlohmann::json& args, std::string_view key, Status& error) {
  const nlohmann::json* v = member(args, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    error = fail("argument " + std::string(key) + " must be a text");
    return std::nullopt;
  }
  return v->get<std::string>();
}

Result<bool> bool_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = member(args, key);
  if (!v) return fail("missing argument " + std::string(key));
  if (!v->is_boolean()) return fail("argument " + std::string(key) + " must be true or false");
  return v->get<bool>();
}

Result<double> number_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = member(args, key);
  if (!v) return fail("missing argument " + std::string(key));
  if (!v->is_number() || !std::isfinite(v->get<double>()))
    return fail("argument " + std::string(key) + " must be a number");
  return v->get<double>();
}

Result<uint32_t> rid_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = member(args, key);
  if (!v) return fail("missing argument " + std::string(key));
  // The 64-bit value is judged first: 4294967297 cut to 32 bits would pass for id 1. Zero,
  // negative numbers and 7.0 are refused.
  if (!v->is_number_unsigned() || v->get<uint64_t>() == 0 || v->get<uint64_t>() > UINT32_MAX)
    return fail("argument " + std::string(key) + " must be a resource id");
  return v->get<uint32_t>();
}

Result<std::shared_ptr<Window>> window_arg(Invoke& call, const nlohmann::json& args, std::string_view key) {
  std::string label = call.caller().window_label;
  if (const nlohmann::json* v = member(args, key)) {
    if (!v->is_string()) return fail("argument " + std::string(key) + " must be a window label");
    label = v->get<std::string>();
  }
  auto window = call.app().window(label);
  // A window that is found but already destroyed counts as unknown.
  if (!window || window->is_destroyed()) return fail("window not found: " + label);
  return window;
}

}  // namespace qm::shell::core
