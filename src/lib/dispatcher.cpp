/*
 * Takes a call from the shell by name to its row and sees that it gets one answer. dispatch looks
 * the name up in an index built from the command table, and run_command runs the row at once or on
 * the shared task pool. run_row then calls the row's body, or checks the arguments of a row
 * without one, and resolves or rejects the call. The Call methods read arguments and build the
 * error texts that bodies return.
 */
#include "lib/dispatcher.h"

#include <unordered_map>

#include "core/log.h"
#include "core/panic.h"
#include "core/task_pool.h"

namespace qm::lib {

std::string Call::invalid(std::string_view key, std::string_view detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + command() + "`: " + std::string(detail);
}

// The command name appears twice in the text, once from invalid and once from the detail: for key
// path of command demo the detail reads "command demo missing required key path".
std::string Call::missing(std::string_view key) const {
  return invalid(key, "command " + command() + " missing required key " + std::string(key));
}

std::string Call::bytes_payload(std::string_view key) const {
  return invalid(key, "command " + command() + " expected a value for key " + std::string(key) +
                          " but the IPC call used a bytes payload");
}

std::string Call::state_not_managed(std::string_view key) const {
  return "state not managed for field `" + std::string(key) + "` on command `" + command() +
         "`. You must call `.manage()` before using this command";
}

// A bytes payload has no arguments object, so it fails even for an optional key. Arguments that
// are JSON but no object count as lacking the key. A null pointer means an absent optional key,
// while a key holding JSON null gives a pointer to that null. The pointer looks into the call's
// own arguments and must not outlive them.
Result<const rec::Value*> Call::member_of(std::string_view key, bool optional) const {
  const rec::Value* args = invoke_.args();
  if (!args) return fail(bytes_payload(key));
  if (args->is_object()) {
    auto it = args->find(key);
    if (it != args->end()) return &*it;
  }
  if (optional) return static_cast<const rec::Value*>(nullptr);
  return fail(missing(key));
}

Result<shell::Channel> Call::channel(std::string_view key) const {
  QM_TRY(const rec::Value* member, member_of(key, false));
  // The member is read as a string first, so a value of another type fails with the reader's
  // message before the channel is looked up.
  auto text = rec::read<std::string>(*member);
  if (!text) return fail(invalid(key, text.message()));
  auto channel = invoke_.channel(*member);
  if (!channel) return fail(invalid(key, channel.message()));
  return channel;
}

namespace {

// Reads the argument only for its error; the value is dropped.
template <typename T>
Status check_typed(Call& c, const ArgSpec& a, bool optional) {
  if (optional) {
    auto r = c.optional<T>(a.key);
    return r ? ok() : Status(std::move(r).error());
  }
  auto r = c.value<T>(a.key);
  return r ? ok() : Status(std::move(r).error());
}

// Reads one argument as its spec says, for rows whose body is not built: the call fails exactly as
// the finished command would on its arguments.
Status check_arg(Call& c, const ArgSpec& a) {
  using K = ArgSpec::Kind;
  switch (a.kind) {
    case K::app:
    case K::window:
    case K::raw: return ok();
    case K::state:
      // A spec without a state_present check passes here, so its missing state goes unreported.
      if (a.state_present && !a.state_present(c.app().states())) return fail(c.state_not_managed(a.key));
      return ok();
    case K::channel: {
      auto ch = c.channel(a.key);
      return ch ? ok() : Status(std::move(ch).error());
    }
    case K::value:
    case K::optional: {
      const bool opt = a.kind == K::optional;
      const std::string_view t = a.type;
      if (t == "bool") return check_typed<bool>(c, a, opt);
      if (t == "string") return check_typed<std::string>(c, a, opt);
      if (t == "u16") return check_typed<uint16_t>(c, a, opt);
      if (t == "u32") return check_typed<uint32_t>(c, a, opt);
      if (t == "u64") return check_typed<uint64_t>(c, a, opt);
      if (t == "strings") return check_typed<std::vector<std::string>>(c, a, opt);
      // Any JSON value, or a record whose reader arrives with its subsystem: presence only.
      return check_typed<rec::Value>(c, a, opt);
    }
  }
  return ok();
}

Result<shell::Reply> not_available(const CommandRow& row, Call& c) {
  // Arguments are checked in the row's order and the first bad one decides the error; the
  // not-available text comes only after all have passed.
  for (const auto& a : row.args) QM_TRY_VOID(check_arg(c, a));
  return fail(std::string(kNotAvailable));
}

void run_row(const CommandRow& row, shell::Invoke& invoke) {
  Call call(invoke);
  std::optional<Result<shell::Reply>> reply;
  // A panic in the body is caught here and leaves the reply empty, which is why panic has to be
  // tested before the reply is read.
  auto panic = guard_entry([&] { reply.emplace(row.body ? row.body(call) : not_available(row, call)); });
  shell::Resolver& resolver = invoke.resolver();
  if (panic) {
    resolver.reject(panic->report());
  } else if (reply->ok()) {
    resolver.respond(std::move(*reply).value());
  } else {
    resolver.reject(reply->message());
  }
}

// Built on first use, once even with several threads, and never freed, so tasks still running at
// the end of the process can use it. Keys and pointers refer into the command table, which must
// stay in place. If a name occurs twice, the first row wins.
const std::unordered_map<std::string_view, const CommandRow*>& index() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, const CommandRow*>();
    for (const auto& row : command_table()) m->emplace(row.name, &row);
    return m;
  }();
  return *map;
}

}  // namespace

const CommandRow* find_command(std::string_view name) {
  const auto& m = index();
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

std::vector<std::string> not_available_commands() {
  std::vector<std::string> out;
  for (const auto& row : command_table())
    if (!row.body) out.emplace_back(row.name);
  return out;
}

// The row is captured by reference, so it must outlive the task, as rows of the command table do.
// After a pooled call is submitted its payload and resolver have been moved away, and the caller
// must not answer through them.
void run_command(const CommandRow& row, shell::Invoke& call) {
  if (row.mode == Mode::inline_call) return run_row(row, call);
  // The task owns the call from here: its payload, caller and the one reply slot.
  auto task = std::make_shared<shell::Invoke>(call.app(), call.name(), std::move(call.payload()), call.caller(),
                                              std::move(call.resolver()));
  TaskPool::shared().submit([&row, task] { run_row(row, *task); });
}

// False means that no row has this name and the call is left untouched. True means only that it
// was taken: a failure of the command goes to its resolver, perhaps after this has returned.
bool dispatch(shell::Invoke& call) {
  const CommandRow* row = find_command(call.name());
  if (!row) return false;
  run_command(*row, call);
  return true;
}

}  // namespace qm::lib
