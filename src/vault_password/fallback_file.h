// The fallback file: "quillmoor-secret.json" in the application data folder, one JSON object whose
// "vault_pw" member holds the vault password. Other members survive every rewrite. The file is
// only ever replaced whole (temporary sibling, then rename) and is readable by its owner alone.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "vault_password/stores.h"

namespace qm::vault_password {

// Writes the object over `path` through the sibling "<name>.tmp", created with mode 0600 before
// any byte is written.
Status write_vault_password_file(const std::filesystem::path& path, const nlohmann::json& object);

class FallbackFile final : public FallbackFileStore {
 public:
  // The file inside the application data folder.
  explicit FallbackFile(const std::filesystem::path& app_data_dir);

  Result<std::optional<Secret>> get() override;
  Status set(const Secret& password) override;
  Status remove() override;

  const std::filesystem::path& path() const { return path_; }

 private:
  // The object in the file; none when the file does not exist.
  Result<std::optional<nlohmann::json>> read_object();

  std::filesystem::path path_;
};

}  // namespace qm::vault_password
