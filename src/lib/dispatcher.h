// The command dispatcher: the one handler of the application's own 128 commands. It matches the
// call's name exactly against the command table, reads the arguments by key with fixed failure
// texts, and runs the command inline on the main thread or as a task on the blocking pool. Every
// call of a known command is answered exactly once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/panic.h"
#include "core/result.h"
#include "records/records.h"
#include "shell/app.h"
#include "shell/invoke.h"

namespace qm::lib {

enum class Mode { inline_call, task };

// One argument of a command as the table lists it: its key and kind, and for a value its type
// (a primitive name such as "bool", "u32", "strings", "json", or a record's name).
struct ArgSpec {
  enum class Kind { app, window, state, value, optional, channel, raw };
  std::string_view key;
  Kind kind;
  std::string_view type;
  // For a state argument: whether the registry holds the state's type.
  bool (*state_present)(const shell::StateRegistry&) = nullptr;
};

class Call;
using Body = std::function<Result<shell::Reply>(Call&)>;

struct CommandRow {
  int position;
  std::string_view name;
  Mode mode;
  std::vector<ArgSpec> args;
  // Empty while the subsystem that owns the command is not built: the call then reads its
  // arguments and answers "this feature is not available yet".
  Body body;
};

inline constexpr std::string_view kNotAvailable = "this feature is not available yet";

// The 128 rows in matching order.
const std::vector<CommandRow>& command_table();
const CommandRow* find_command(std::string_view name);
// Names of the rows still answering kNotAvailable.
std::vector<std::string> not_available_commands();

// The shell's command handler.
bool dispatch(shell::Invoke& call);
// Runs one row for a call as its mode says (dispatch() after the lookup).
void run_command(const CommandRow& row, shell::Invoke& call);

// The argument side of one call.
class Call {
 public:
  explicit Call(shell::Invoke& invoke) : invoke_(invoke) {}

  shell::Invoke& invoke() { return invoke_; }
  shell::App& app() const { return invoke_.app(); }
  std::shared_ptr<shell::Window> window() const { return invoke_.window(); }
  const std::string& command() const { return invoke_.name(); }
  // The raw request's bytes and headers (nullptr when the page sent keyed arguments).
  const shell::RawPayload* raw() const { return invoke_.raw(); }

  template <typename T>
  Result<T*> state(std::string_view key = "state") const {
    T* s = app().state<T>();
    if (!s) return fail(state_not_managed(key));
    return s;
  }

  template <typename T>
  Result<T> value(std::string_view key) const {
    QM_TRY(const rec::Value* member, member_of(key, false));
    auto read = rec::read<T>(*member);
    if (!read) return fail(invalid(key, read.message()));
    return std::move(read).value();
  }

  template <typename T>
  Result<std::optional<T>> optional(std::string_view key) const {
    QM_TRY(const rec::Value* member, member_of(key, true));
    if (!member || member->is_null()) return std::optional<T>();
    auto read = rec::read<T>(*member);
    if (!read) return fail(invalid(key, read.message()));
    return std::optional<T>(std::move(read).value());
  }

  Result<shell::Channel> channel(std::string_view key) const;

  // The failure texts of argument reading.
  std::string invalid(std::string_view key, std::string_view detail) const;
  std::string missing(std::string_view key) const;
  std::string bytes_payload(std::string_view key) const;
  std::string state_not_managed(std::string_view key) const;

 private:
  // The payload member named `key`; nullptr when absent and `optional`.
  Result<const rec::Value*> member_of(std::string_view key, bool optional) const;

  shell::Invoke& invoke_;
};

// Replies.
inline shell::Reply null_reply() { return shell::Reply::null(); }
template <typename T>
shell::Reply json_reply(const T& value) {
  return shell::Reply::json(rec::write(value));
}

// A sender of records onto the call's channel as compact JSON, for progress callbacks that ask
// whether the record was taken (the page's channel always takes it).
template <typename T>
std::function<bool(const T&)> channel_sender(shell::Channel channel) {
  return [channel = std::move(channel)](const T& record) {
    channel.send(rec::write(record));
    return true;
  };
}

// A task body whose work ended by an exception answers "<prefix><what happened>".
template <typename Body>
Result<shell::Reply> reported_as(const std::string& prefix, Body body) {
  std::optional<Result<shell::Reply>> reply;
  auto panic = guard_entry([&] { reply.emplace(body()); });
  if (panic) return fail(prefix + panic->message);
  return std::move(*reply);
}

}  // namespace qm::lib
