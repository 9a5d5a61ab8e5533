// The files a page names in the application data folder (settings stores, vault snapshots) beside
// the files the application keeps there for itself. A page-named file is a plain name directly in
// the folder; it is never one of the application's own names, nor a file of the other kind: the
// settings store's file is never a vault snapshot and the reverse, by name and for every file open
// as one kind in this run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm::file_scope {

enum class DataFileKind { store, vault };

// The names of the files and folders the application keeps in its data folder.
const std::vector<std::string_view>& reserved_data_files();

// Whether a page may name `name` as a file of `kind`: not one the application keeps for itself,
// not the other kind's own file. The message says why not.
Status check_data_file_name(std::string_view name, DataFileKind kind);

// A file in use as one kind, for as long as the claim lives; claims of one kind on one file stack.
class DataFileClaim {
 public:
  DataFileClaim() = default;
  DataFileClaim(DataFileClaim&& other) noexcept;
  DataFileClaim& operator=(DataFileClaim&& other) noexcept;
  DataFileClaim(const DataFileClaim&) = delete;
  DataFileClaim& operator=(const DataFileClaim&) = delete;
  ~DataFileClaim();

 private:
  friend Result<DataFileClaim> claim_data_file(const std::filesystem::path& file, DataFileKind kind);
  void release();
  std::string file_;
  DataFileKind kind_ = DataFileKind::store;
};

// Claims `file` as `kind`; refused while it is in use as the other kind.
Result<DataFileClaim> claim_data_file(const std::filesystem::path& file, DataFileKind kind);

}  // namespace qm::file_scope
