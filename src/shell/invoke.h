// One call of the page: its name, payload, caller, the reply slot and the way to its channels.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "core/result.h"
#include "shell/answer_once.h"
#include "shell/types.h"

namespace qm::shell {

class App;
class Window;

// The scopes an admitted plugin call carries: the values of the admitting entries' command scopes
// and the plugin's global scope, as the catalogues write them (one-key objects such as
// {"path": …} or {"url": …}). The plugin judges its own arguments against them.
struct CommandScopes {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
  std::vector<nlohmann::json> global_allow;
  std::vector<nlohmann::json> global_deny;
};

// Who made a call: the window, the origin the engine reported for the calling document, and
// whether that is one of the application's own pages.
struct Caller {
  std::string window_label;
  std::string origin;
  bool own_page = false;
  uint64_t page_generation = 0;
};

// The reply slot of one call. Movable, not copyable. The first answer wins and later ones are
// dropped (false); any thread may answer, and the answer reaches the page through the main loop.
// A slot dropped without an answer rejects the call so that the page never waits forever.
class Resolver {
 public:
  using Deliver = std::function<void(Reply)>;

  Resolver() = default;
  Resolver(App* app, std::string command, Deliver deliver);
  Resolver(Resolver&&) noexcept = default;
  Resolver& operator=(Resolver&&) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  bool respond(Reply reply);
  bool resolve_json(std::string json_text) { return respond(Reply::json(std::move(json_text))); }
  bool resolve_null() { return respond(Reply::null()); }
  bool resolve_raw(std::string bytes, std::string mime = "application/octet-stream") {
    return respond(Reply::raw(std::move(bytes), std::move(mime)));
  }
  bool reject(std::string message) { return respond(Reply::error(std::move(message))); }

  bool answered() const { return slot_.answered(); }
  bool valid() const { return slot_.valid(); }
  const std::string& command() const { return command_; }

 private:
  AnswerOnce<Reply> slot_;
  std::string command_;
};

// A per-call channel that the page created and passed as an argument. Copyable; send() from any
// thread, messages of one channel reach the page in the order they were sent. Messages for a page
// that has since been reloaded or closed are dropped.
class Channel {
 public:
  Channel() = default;
  Channel(App* app, std::string window_label, uint64_t page_generation, uint32_t id);

  void send(std::string json_text) const;
  uint32_t id() const { return id_; }
  const std::string& window_label() const { return window_label_; }
  uint64_t page_generation() const { return page_generation_; }

 private:
  App* app_ = nullptr;  // used only on the main thread, in tasks that run while the application lives
  std::shared_ptr<AppLink> link_;
  std::string window_label_;
  uint64_t page_generation_ = 0;
  uint32_t id_ = 0;
};

// How the page writes a channel argument: "__CHANNEL__:<id>".
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

class Invoke {
 public:
  Invoke(App& app, std::string name, Payload payload, Caller caller, Resolver resolver);

  const std::string& name() const { return name_; }
  const Payload& payload() const { return payload_; }
  Payload& payload() { return payload_; }
  bool is_raw() const { return std::holds_alternative<RawPayload>(payload_); }
  // The JSON object of a keyed call (nullptr for raw bytes).
  const nlohmann::json* args() const { return std::get_if<nlohmann::json>(&payload_); }
  const RawPayload* raw() const { return std::get_if<RawPayload>(&payload_); }

  const Caller& caller() const { return caller_; }
  // The scopes the access check admitted a plugin call under (empty for the application's own).
  const CommandScopes& scopes() const { return scopes_; }
  void set_scopes(CommandScopes scopes) { scopes_ = std::move(scopes); }
  // The calling window (nullptr when it has gone).
  std::shared_ptr<Window> window() const;
  App& app() const { return app_; }
  Resolver& resolver() { return resolver_; }

  // The channel that an argument names ("__CHANNEL__:<id>"), bound to the calling page.
  Result<Channel> channel(const nlohmann::json& value) const;

 private:
  App& app_;
  std::string name_;
  Payload payload_;
  Caller caller_;
  Resolver resolver_;
  CommandScopes scopes_;
};

// The handler of the application's own commands. Returns true when `call.name()` is one of its
// commands; the call is then answered, now or later, exactly once through its resolver. Returning
// false leaves the resolver untouched and the shell answers "Command <name> not found".
using CommandHandler = std::function<bool(Invoke& call)>;

// The access check for plugin commands: may this caller call the command with this key
// ("plugin:<plugin>|<command>")? The scopes it was admitted under when so, nothing when not.
using AclCheck = std::function<std::optional<CommandScopes>(std::string_view command_key, const Caller& caller)>;

}  // namespace qm::shell
