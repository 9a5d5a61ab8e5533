/*
 * Keeps JSON stores in memory and carries them between the page and their files. A command on
 * entries finds the calling window's handle, which leads to the shared store, and is answered at
 * once; opening, reloading and saving run on the task pool. Each change raises a counter under the
 * store's mutex, and comparing it with the count last saved tells whether a write is due, be it
 * for auto-save, a closing handle or the application's exit. A load must come first, since the
 * other commands look only at stores already in memory.
 */
#include "plugins/store/store.h"

#include <map>

#include "core/atomic_file.h"
#include "core/task_pool.h"
#include "plugins/call_args/call_args.h"
#include "shell/app.h"
#include "shell/json_text.h"

namespace qm::plugins::store {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Accepts only an object at the top: [1,2] parses but is refused, because the entries are merged
// by key.
Result<json> parse_store(const std::string& name, const std::string& bytes) {
  auto parsed = shell::parse_json(bytes);
  if (!parsed) return fail("the store file " + name + " is damaged: " + parsed.message());
  if (!parsed->is_object()) return fail("the store file " + name + " is damaged: it does not hold a JSON object");
  return std::move(*parsed);
}

}  // namespace

Result<fs::path> store_file(const fs::path& data_dir, std::string_view path) {
  // Comes first, because only a bare file name keeps the join below inside the data folder.
  if (!is_plain_file_name(path))
    return fail("the store path must be a file name inside the application data folder: " + std::string(path));
  QM_TRY_VOID(file_scope::check_data_file_name(path, file_scope::DataFileKind::store));
  return data_dir / fs::path(path);
}

// Defaults that are not an object, such as a null from the page, become an empty one. The member
// entries_ is declared after defaults_ and so copies the finished value; that order must stay.
Store::Store(fs::path file, std::string name, json defaults, std::optional<std::chrono::milliseconds> auto_save)
    : file_(std::move(file)),
      name_(std::move(name)),
      defaults_(defaults.is_object() ? std::move(defaults) : json::object()),
      auto_save_(auto_save),
      entries_(defaults_) {}

Store::~Store() = default;

// Reads and parses without the mutex and swaps the result in at the end, so other threads see the
// old entries or the merged ones, nothing in between. A successful load drops changes that were
// not saved.
Status Store::load() {
  QM_TRY(auto bytes, read_file_beneath(file_.parent_path(), file_.filename()));
  json merged = defaults_;
  if (bytes) {
    auto stored = parse_store(name_, *bytes);
    if (!stored) {
      std::lock_guard lock(mutex_);
      // Keeps auto-save, a closing handle and the exit from overwriting a file that did not parse.
      damaged_ = true;
      return std::move(stored).error();
    }
    // The merge goes by top-level key and no deeper: the default {"ui":{"a":1}} under a stored
    // {"ui":{"b":2}} leaves only {"b":2} in "ui".
    for (auto& [key, value] : stored->items()) merged[key] = std::move(value);
  }
  std::lock_guard lock(mutex_);
  entries_ = std::move(merged);
  damaged_ = false;
  // Defaults that the file lacks do not by themselves count as a change to save.
  saved_changes_ = changes_;
  return ok();
}

std::optional<json> Store::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return *it;
}

// The change is counted after the inner lock is released, since changed() takes the same
// non-recursive mutex. Setting an equal value still counts.
void Store::set(const std::string& key, json value) {
  {
    std::lock_guard lock(mutex_);
    entries_[key] = std::move(value);
  }
  changed();
}

bool Store::erase(const std::string& key) {
  bool erased;
  {
    std::lock_guard lock(mutex_);
    erased = entries_.erase(key) > 0;
  }
  if (erased) changed();
  return erased;
}

// Empties the store completely, defaults included; reset() is the one that brings them back.
std::vector<std::string> Store::clear() {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, value] : entries_.items()) keys.push_back(key);
    entries_ = json::object();
  }
  if (!keys.empty()) changed();
  return keys;
}

// The difference is worked out before the entries are overwritten. With defaults {a:1, b:2} and
// entries {b:5, c:9} it holds b with 2 and c with no value from the first loop, and a with 1 from
// the second. Keys already at their default are left out.
std::vector<std::pair<std::string, std::optional<json>>> Store::reset() {
  std::vector<std::pair<std::string, std::optional<json>>> diff;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, value] : entries_.items()) {
      auto d = defaults_.find(key);
      if (d == defaults_.end()) {
        diff.emplace_back(key, std::nullopt);
      } else if (*d != value) {
        diff.emplace_back(key, *d);
      }
    }
    for (auto& [key, value] : defaults_.items())
      if (!entries_.contains(key)) diff.emplace_back(key, value);
    entries_ = defaults_;
  }
  if (!diff.empty()) changed();
  return diff;
}

json Store::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

Status Store::save() {
  // Under the save lock the entries are taken and written, so a later save never loses to an
  // earlier one that finishes after it.
  std::lock_guard writing(save_mutex_);
  std::string text;
  uint64_t changes;
  {
    std::lock_guard lock(mutex_);
    // Text and counter are taken under one lock so that they describe the same moment. Invalid
    // UTF-8 is written as the replacement character, where the default handler would throw.
    text = entries_.dump(2, ' ', false, json::error_handler_t::replace);
    changes = changes_;
  }
  AtomicWriteOptions options;
  options.mode = 0600;
  if (auto written = write_file_atomic_beneath(file_.parent_path(), file_.filename(), text, options); !written)
    return fail("could not save the store " + name_ + ": " + written.message());
  std::lock_guard lock(mutex_);
  // A change made during the write stays due: if 5 was captured and a set raised the counter to 6,
  // 5 is recorded and the next check saves again. The maximum keeps a load that finished meanwhile
  // from being set back.
  saved_changes_ = std::max(saved_changes_, changes);
  damaged_ = false;
  return ok();
}

Status Store::save_if_changed() {
  {
    std::lock_guard lock(mutex_);
    // A damaged file is left alone here; a direct call of save() skips this check and may replace
    // it.
    if (saved_changes_ == changes_ || damaged_) return ok();
  }
  return save();
}

// Must be called without the mutex held. One waiter serves a whole burst: while it runs, further
// changes only push the moment forward.
void Store::changed() {
  std::lock_guard lock(mutex_);
  ++changes_;
  if (!auto_save_) return;
  save_at_ = std::chrono::steady_clock::now() + *auto_save_;
  if (waiter_running_) return;
  waiter_running_ = true;
  // The task owns a reference, so the store outlives its last handle until the pending save is
  // done. This requires that the store be held by a shared_ptr.
  TaskPool::shared().submit([self = shared_from_this()] { self->auto_save_waiter(); });
}

// With a delay of 100 ms and changes at 0 and 60 ms, the wait ends at 100, finds the moment moved
// to 160 and sleeps again.
void Store::auto_save_waiter() {
  {
    // Each change moves the moment on: the file is written once things have been quiet for the delay.
    std::unique_lock lock(mutex_);
    while (std::chrono::steady_clock::now() < save_at_) wake_.wait_until(lock, save_at_);
    // Cleared under the same lock as the last time check and before the save, so a change arriving
    // from here on starts a new waiter and is not missed.
    waiter_running_ = false;
  }
  (void)save_if_changed();
}

void StoreHandle::close() {
  // What the page changed is not lost with the handle.
  TaskPool::shared().submit([store = store_] { (void)store->save_if_changed(); });
}

namespace {

json key_list(const json& entries) {
  json keys = json::array();
  for (auto& [key, value] : entries.items()) keys.push_back(key);
  return keys;
}

class StorePlugin : public shell::Plugin {
 public:
  std::string name() const override { return std::string(kPluginName); }

  bool handle(std::string_view command, shell::Invoke& call) override {
    static const std::vector<std::string_view> kCommands = {"load",   "get_store", "get",    "set",    "has",
                                                            "delete", "clear",     "reset",  "keys",   "values",
                                                            "entries", "length",   "reload", "save"};
    if (std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end()) return false;
    auto args = call_args(call);
    if (!args) {
      call.resolver().reject(args.message());
      return true;
    }
    if (command == "load") {
      load(call, *args);
    } else if (command == "get_store") {
      answer(call.resolver(), get_store(call, *args));
    } else if (command == "reload" || command == "save") {
      auto handle = handle_of(call, *args);
      if (!handle) {
        call.resolver().reject(handle.message());
        return true;
      }
      // The task takes over the resolver and its own reference to the store, so closing the handle
      // meanwhile does not end the store.
      TaskPool::shared().submit([store = (*handle)->store(), reload = command == "reload",
                                 resolver = std::make_shared<shell::Resolver>(std::move(call.resolver()))] {
        answer(*resolver, reload ? store->load() : store->save());
      });
    } else {
      answer(call.resolver(), entry_command(command, call, *args));
    }
    return true;
  }

  // Saves in this thread and not through the pool, so the writes are over when the event returns.
  void on_run_event(shell::App&, const shell::RunEvent& event) override {
    if (event.kind != shell::RunEvent::Kind::exit) return;
    // The last changes reach the disk before the process ends.
    for (auto& store : loaded()) (void)store->save_if_changed();
  }

 private:
  Result<std::shared_ptr<StoreHandle>> handle_of(shell::Invoke& call, const json& args) {
    QM_TRY(auto rid, u64_arg(args, "rid"));
    // Checked before the cast, which could otherwise turn a large number into another resource's
    // id.
    if (rid > UINT32_MAX) return fail("resource id " + std::to_string(rid) + " is invalid");
    return call.app().resources().get_as<StoreHandle>(call.caller().window_label, static_cast<shell::ResourceId>(rid));
  }

  // Turns the weak references into strong ones under the lock, so that the caller can save without
  // holding it.
  std::vector<std::shared_ptr<Store>> loaded() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Store>> out;
    for (auto& [path, weak] : stores_)
      if (auto s = weak.lock()) out.push_back(std::move(s));
    return out;
  }

  // This window's handle on an open store, made when it has none yet.
  shell::ResourceId handle_for(shell::App& app, const std::string& window, const std::shared_ptr<Store>& store) {
    std::lock_guard lock(mutex_);
    const auto key = std::make_pair(window, store->file().string());
    if (auto it = handles_.find(key); it != handles_.end()) {
      auto existing = app.resources().get_as<StoreHandle>(window, it->second);
      // A remembered id counts only while its resource exists and leads to this very store; after
      // a close, or when the file was opened anew, a new handle replaces the entry.
      if (existing && (*existing)->store() == store) return it->second;
    }
    const auto rid = app.resources().add(window, std::make_shared<StoreHandle>(store));
    handles_[key] = rid;
    return rid;
  }

  void load(shell::Invoke& call, const json& args) {
    auto path = string_arg(args, "path");
    auto data = call.app().path().app_data_dir();
    if (!path || !data) {
      call.resolver().reject(!path ? path.message() : "no app data directory: " + data.message());
      return;
    }
    auto file = store_file(*data, *path);
    if (!file) {
      call.resolver().reject(file.message());
      return;
    }
    const json options = args.contains("options") && args["options"].is_object() ? args["options"] : json::object();
    // Missing, null or true keeps 100 ms and false turns auto-save off; 250 means 250 ms and
    // 5000000 is cut to 3600000, one hour. A negative or fractional number is rejected.
    std::optional<std::chrono::milliseconds> auto_save = kDefaultAutoSaveDelay;
    if (auto it = options.find("autoSave"); it != options.end() && !it->is_null()) {
      if (it->is_boolean()) {
        if (!it->get<bool>()) auto_save.reset();
      } else if (it->is_number_unsigned()) {
        auto_save = std::chrono::milliseconds(std::min<uint64_t>(it->get<uint64_t>(), 3'600'000));
      } else {
        call.resolver().reject("option `autoSave` must be true, false or a number of milliseconds");
        return;
      }
    }
    json defaults = options.contains("defaults") ? options["defaults"] : json::object();
    if (!defaults.is_null() && !defaults.is_object()) {
      call.resolver().reject("option `defaults` must be an object");
      return;
    }
    // The task keeps plain references to the app and this plugin, so both must outlive it.
    shell::App& app = call.app();
    TaskPool::shared().submit([this, &app, window = call.caller().window_label, name = *path, file = *file,
                               defaults = std::move(defaults), auto_save,
                               resolver = std::make_shared<shell::Resolver>(std::move(call.resolver()))]() mutable {
      std::shared_ptr<Store> store;
      {
        // One load of a file at a time, so that two pages share one store.
        std::lock_guard loading(load_mutex_);
        {
          // The order is load_mutex_ first, then mutex_, the latter only for the lookup, so that
          // commands on open stores do not wait for the file.
          std::lock_guard lock(mutex_);
          if (auto it = stores_.find(file.string()); it != stores_.end()) store = it->second.lock();
        }
        // An open store is joined as it is: the defaults and auto-save delay of this later call
        // have no effect.
        if (!store) {
          auto claim = file_scope::claim_data_file(file, file_scope::DataFileKind::store);
          if (!claim) {
            resolver->reject(claim.message());
            return;
          }
          auto fresh = std::make_shared<Store>(file, name, std::move(defaults), auto_save);
          fresh->hold(std::move(*claim));
          if (auto loaded = fresh->load(); !loaded) {
            resolver->reject(loaded.message());
            return;
          }
          store = fresh;
          std::lock_guard lock(mutex_);
          // Published only after loading succeeded, so get_store() cannot find a half-loaded
          // store.
          stores_[file.string()] = store;
        }
      }
      resolver->resolve_json(std::to_string(handle_for(app, window, store)));
    });
  }

  // Looks up without opening: a file with no live store answers null.
  Result<json> get_store(shell::Invoke& call, const json& args) {
    QM_TRY(auto path, string_arg(args, "path"));
    QM_TRY(auto data, call.app().path().app_data_dir());
    QM_TRY(auto file, store_file(data, path));
    std::shared_ptr<Store> store;
    {
      std::lock_guard lock(mutex_);
      if (auto it = stores_.find(file.string()); it != stores_.end()) store = it->second.lock();
    }
    if (!store) return json(nullptr);
    return json(handle_for(call.app(), call.caller().window_label, store));
  }

  // The "exists" flag separates a key that holds null from one that is gone, as both send a null
  // value.
  void emit_change(shell::App& app, uint64_t rid, const Store& store, const std::string& key,
                   const std::optional<json>& value) {
    json payload = {{"path", store.name()}, {"resourceId", rid}, {"key", key},
                    {"value", value ? *value : json(nullptr)}, {"exists", value.has_value()}};
    app.emit(kChangeEvent, json_text(payload));
  }

  Result<json> entry_command(std::string_view command, shell::Invoke& call, const json& args) {
    QM_TRY(auto handle, handle_of(call, args));
    const uint64_t rid = args["rid"].get<uint64_t>();
    Store& store = *handle->store();
    if (command == "keys" || command == "values" || command == "entries" || command == "length") {
      // One copy serves the whole answer. For {"a":1} the keys are ["a"], the values [1], the
      // entries [["a",1]] and the length 1.
      const json all = store.entries();
      if (command == "keys") return key_list(all);
      if (command == "length") return json(all.size());
      json out = json::array();
      for (auto& [key, value] : all.items())
        out.push_back(command == "values" ? value : json::array({key, value}));
      return out;
    }
    if (command == "clear") {
      for (const auto& key : store.clear()) emit_change(call.app(), rid, store, key, std::nullopt);
      return json(nullptr);
    }
    if (command == "reset") {
      for (const auto& [key, value] : store.reset()) emit_change(call.app(), rid, store, key, value);
      return json(nullptr);
    }
    // Commands on the whole store have returned by now, so they need no key.
    QM_TRY(auto key, string_arg(args, "key"));
    if (command == "get") {
      auto value = store.get(key);
      return json::array({value ? *value : json(nullptr), value.has_value()});
    }
    if (command == "has") return json(store.get(key).has_value());
    if (command == "delete") {
      const bool erased = store.erase(key);
      if (erased) emit_change(call.app(), rid, store, key, std::nullopt);
      return json(erased);
    }
    // set
    QM_TRY(auto value, any_arg(args, "value"));
    store.set(key, value);
    emit_change(call.app(), rid, store, key, value);
    return json(nullptr);
  }

  // Held through a whole open, file read included; mutex_ guards the two maps only.
  std::mutex load_mutex_;
  std::mutex mutex_;
  // Weak, so that a store ends with its last handle or task.
  std::map<std::string, std::weak_ptr<Store>> stores_;
  std::map<std::pair<std::string, std::string>, shell::ResourceId> handles_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin() { return std::make_unique<StorePlugin>(); }

}  // namespace qm::plugins::store
