// The key-value store plugin: JSON files directly in the application data folder that the page
// loads as handles, reads and changes in memory, and saves atomically (on request, or a short while
// after the last change when auto-save is on). A file that is not a JSON object is never replaced
// behind the page's back: loading it fails with a clear message and the file stays as it is. The
// page names a file by a plain name, never one the application keeps for itself or the vault's, and
// the file is read and written without following a link.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "file_scope/data_files.h"
#include "shell/plugin.h"
#include "shell/resources.h"

namespace qm::plugins::store {

inline constexpr std::string_view kPluginName = "store";
// The event every change of a store sends to the pages.
inline constexpr std::string_view kChangeEvent = "store://change";
inline constexpr std::chrono::milliseconds kDefaultAutoSaveDelay{100};

// One store file and its entries in memory. Shared by every handle of the same file.
class Store : public std::enable_shared_from_this<Store> {
 public:
  // `file`: the file in its folder; `name`: the name as the page gave it; `auto_save`: the delay
  // after the last change before it is saved, none to save only on request.
  Store(std::filesystem::path file, std::string name, nlohmann::json defaults,
        std::optional<std::chrono::milliseconds> auto_save);
  ~Store();

  const std::filesystem::path& file() const { return file_; }
  const std::string& name() const { return name_; }

  // The defaults with the file's entries over them; a missing file counts as empty. A file that is
  // not a JSON object fails and leaves the entries as they were.
  Status load();

  std::optional<nlohmann::json> get(const std::string& key) const;
  void set(const std::string& key, nlohmann::json value);
  bool erase(const std::string& key);
  // The keys that were there (each now gone).
  std::vector<std::string> clear();
  // Back to the defaults; the keys whose value changed, with their new value (none: gone).
  std::vector<std::pair<std::string, std::optional<nlohmann::json>>> reset();
  nlohmann::json entries() const;  // the whole object

  // Writes the entries now (atomically); the file then holds what memory held when it began.
  Status save();
  // Saves when something changed since the last save (auto-save and shutdown use it).
  Status save_if_changed();

  // Keeps the file from being opened as another kind while the store lives.
  void hold(file_scope::DataFileClaim claim) { claim_ = std::move(claim); }

 private:
  void changed();
  void auto_save_waiter();

  const std::filesystem::path file_;
  const std::string name_;
  const nlohmann::json defaults_;
  const std::optional<std::chrono::milliseconds> auto_save_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  nlohmann::json entries_ = nlohmann::json::object();
  uint64_t changes_ = 0;
  uint64_t saved_changes_ = 0;
  bool waiter_running_ = false;
  // A reload found the file damaged: auto-save stays off until a load or explicit save succeeds.
  bool damaged_ = false;
  std::chrono::steady_clock::time_point save_at_;
  std::mutex save_mutex_;  // one write at a time, each of the latest entries
  file_scope::DataFileClaim claim_;
};

// The page's handle on a store.
class StoreHandle : public shell::Resource {
 public:
  static constexpr std::string_view kKind = "store";
  explicit StoreHandle(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  std::string_view kind() const override { return kKind; }
  void close() override;
  const std::shared_ptr<Store>& store() const { return store_; }

 private:
  std::shared_ptr<Store> store_;
};

// The file a store path names: a plain file name directly in the data folder, not one of the
// application's own files nor the vault's.
Result<std::filesystem::path> store_file(const std::filesystem::path& data_dir, std::string_view path);

std::unique_ptr<shell::Plugin> make_plugin();

}  // namespace qm::plugins::store
