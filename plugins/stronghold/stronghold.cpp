/*
 * Serves encrypted vaults to the page from memory. An accepted command is packed with its
 * arguments into a pool task, which takes one mutex, works on the vault named by the snapshot path
 * and answers with bytes, null or an error. A vault must be initialized, and then a client created
 * or loaded, before records can be reached. Changes stay in memory and mark the vault unsaved
 * until a save command or the application's exit writes the snapshot.
 */
#include "plugins/stronghold/stronghold.h"

#include <map>
#include <mutex>
#include <set>

#include "core/atomic_file.h"
#include "core/task_pool.h"
#include "file_scope/data_files.h"
#include "plugins/call_args/call_args.h"
#include "plugins/stronghold/snapshot.h"
#include "shell/app.h"

namespace qm::plugins::stronghold {

namespace fs = std::filesystem;
using nlohmann::json;
using vault_password::Secret;

namespace {

// One open vault: its key, its records as last read or changed, and the clients this run opened.
struct Vault {
  Secret key;
  Records records;
  // A client must be listed here before its records can be used, and each name listed is also a
  // key in the records.
  std::set<std::string> open_clients;
  file_scope::DataFileClaim claim;  // no store opens the snapshot's file meanwhile
  bool unsaved = false;             // records changed since the snapshot was read or written
};

// A client name as the page's script sends it: bytes as a number array, or text.
Result<std::string> client_arg(const json& args) {
  auto it = args.find("client");
  if (it == args.end()) return fail("missing argument `client`");
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return fail("argument `client` must be bytes or text");
  std::string out;
  for (const auto& b : *it) {
    // Bytes and text can name the same client: [97, 98] equals "ab". Negative, fractional and
    // larger values are refused, not truncated.
    if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return fail("argument `client` must be bytes or text");
    out.push_back(static_cast<char>(b.get<uint64_t>()));
  }
  return out;
}

class StrongholdPlugin : public shell::Plugin {
 public:
  explicit StrongholdPlugin(KeyFromPassword kdf) : kdf_(std::move(kdf)) {}
  std::string name() const override { return std::string(kPluginName); }

  bool handle(std::string_view command, shell::Invoke& call) override {
    static const std::vector<std::string_view> kCommands = {"initialize",        "create_client",       "load_client",
                                                            "get_store_record",  "save_store_record",   "remove_store_record",
                                                            "save"};
    if (std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end()) return false;
    auto args = call_args(call);
    if (!args) {
      call.resolver().reject(args.message());
      return true;
    }
    // Without a raw body the record would be stored as empty bytes, so the call is refused before
    // it reaches the pool.
    if (command == "save_store_record" && !call.is_raw()) {
      call.resolver().reject("the record must be sent as the request body");
      return true;
    }
    std::string body = call.is_raw() ? std::move(std::get<shell::RawPayload>(call.payload()).bytes) : std::string();
    auto data = call.app().path().app_data_dir();
    // Key derivation and file access stay off the calling thread. The task owns its values because
    // the call may be over before it runs.
    TaskPool::shared().submit([this, cmd = std::string(command), args = std::move(*args), body = std::move(body),
                               data = std::move(data),
                               resolver = std::make_shared<shell::Resolver>(std::move(call.resolver()))]() mutable {
      auto result = run(cmd, args, body, data);
      vault_password::wipe(body.data(), body.size());
      if (!result) {
        resolver->reject(result.message());
      } else if (result->has_value()) {
        resolver->resolve_raw(std::move(**result));
      } else {
        resolver->resolve_null();
      }
    });
    return true;
  }

  // The lock waits for a command in progress. A failed write keeps its flag, and the loop goes on
  // with the next vault.
  void on_run_event(shell::App&, const shell::RunEvent& event) override {
    if (event.kind != shell::RunEvent::Kind::exit) return;
    // What the page put in a vault reaches its snapshot before the application ends, however it is asked to end.
    std::lock_guard lock(mutex_);
    for (auto& [path, vault] : vaults_)
      if (vault.unsaved && write_snapshot(path, vault.records, vault.key)) vault.unsaved = false;
  }

 private:
  // The snapshot is a file directly in the application data folder (the page names it by its
  // whole path), not one the application keeps for itself nor the settings store's.
  static Result<fs::path> snapshot_path(const json& args, const Result<fs::path>& data) {
    QM_TRY(auto text, string_arg(args, "snapshotPath"));
    if (!data) return fail("no app data directory: " + data.message());
    // Normalized as text, without asking the disk: /data/app/../app/v becomes /data/app/v. The
    // result is also the map key, so both spellings reach one vault.
    const fs::path p = fs::path(text).lexically_normal();
    const std::string name = p.filename().string();
    fs::path folder = data->lexically_normal();
    // With its empty last part, /data/app/ would not equal the parent path /data/app.
    if (!folder.has_filename()) folder = folder.parent_path();  // a trailing separator
    if (!p.is_absolute() || p.parent_path() != folder || !is_plain_file_name(name))
      return fail("the vault snapshot must be a file in the application data folder: " + text);
    QM_TRY_VOID(file_scope::check_data_file_name(name, file_scope::DataFileKind::vault));
    return p;
  }

  // The answer: bytes, or nothing (null).
  Result<std::optional<std::string>> run(const std::string& cmd, const json& args, const std::string& body,
                                         const Result<fs::path>& data) {
    QM_TRY(auto path, snapshot_path(args, data));
    // Held for the whole command, key derivation and file access included, so commands run one
    // after another and references into the map stay valid.
    std::lock_guard lock(mutex_);
    if (cmd == "initialize") {
      QM_TRY(auto password, string_arg(args, "password"));
      Secret key = kdf_(password);
      // Placed ahead of the returns below so that each of them passes it.
      vault_password::wipe(password.data(), password.size());
      if (auto open = vaults_.find(path.string()); open != vaults_.end()) {
        // A second initialize only compares keys: the records in memory, unsaved changes among
        // them, are kept and the file is not read again.
        if (!(open->second.key == key)) return fail("wrong password or damaged vault snapshot");
        return std::optional<std::string>();
      }
      QM_TRY(auto claim, file_scope::claim_data_file(path, file_scope::DataFileKind::vault));
      // The vault enters the map only if this succeeds, so a wrong password leaves it
      // uninitialized. A missing file gives an empty vault, and nothing is written yet.
      QM_TRY(auto records, read_snapshot(path, key));
      vaults_.emplace(path.string(), Vault{std::move(key), std::move(records), {}, std::move(claim)});
      return std::optional<std::string>();
    }
    auto it = vaults_.find(path.string());
    if (it == vaults_.end()) return fail("the vault is not initialized: call initialize first");
    Vault& vault = it->second;
    if (cmd == "save") {
      QM_TRY_VOID(write_snapshot(path, vault.records, vault.key));
      // Reached only after a successful write; otherwise the flag stays as it was.
      vault.unsaved = false;
      return std::optional<std::string>();
    }
    QM_TRY(auto client, client_arg(args));
    if (cmd == "create_client") {
      // The insertion reports true only for a new name. An existing client keeps its records, and
      // a flag set earlier stays set.
      vault.unsaved |= vault.records.try_emplace(client).second;
      vault.open_clients.insert(client);
      return std::optional<std::string>();
    }
    if (cmd == "load_client") {
      if (!vault.records.contains(client)) return fail("the vault has no such client");
      vault.open_clients.insert(client);
      return std::optional<std::string>();
    }
    if (!vault.open_clients.contains(client)) return fail("the client is not loaded: create or load it first");
    QM_TRY(auto key, string_arg(args, "key"));
    // Adds nothing: a name enters open_clients only when the records hold it, and clients are not
    // removed.
    auto& records = vault.records[client];
    if (cmd == "get_store_record") {
      auto r = records.find(key);
      if (r == records.end()) return std::optional<std::string>();
      return std::optional<std::string>(r->second);
    }
    if (cmd == "save_store_record") {
      records[key] = body;
      vault.unsaved = true;
      return std::optional<std::string>();
    }
    // remove_store_record: answers what was there.
    auto r = records.find(key);
    if (r == records.end()) return std::optional<std::string>();
    // Taken out before the erase, which destroys the element.
    std::string removed = std::move(r->second);
    records.erase(r);
    vault.unsaved = true;
    return std::optional<std::string>(std::move(removed));
  }

  // Must give the same key for the same password, or a saved vault could not be opened again.
  KeyFromPassword kdf_;
  std::mutex mutex_;
  // By normalized path. Vaults stay here, keys included, until the plugin is destroyed.
  std::map<std::string, Vault> vaults_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin(KeyFromPassword key_from_password) {
  return std::make_unique<StrongholdPlugin>(std::move(key_from_password));
}

}  // namespace qm::plugins::stronghold
